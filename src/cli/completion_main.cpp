// Writes zib's bash completion script to the file given; the build runs it.

#include <fstream>  // IWYU pragma: keep
#include <iostream>
#include <string>

#include "cli/completion.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: zib_completion_script FILE\n";
        return 2;
    }
    const std::string script = zib::cli::completion_script(zib::operations());
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << script;
    out.close();
    if (!out) {
        std::cerr << "zib_completion_script: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
