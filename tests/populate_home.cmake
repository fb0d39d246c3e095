# Makes a populated qrv home for the check executable: perches online and
# offline, a nested psyche and worker, a record-less directory, markers and
# an inbox. Run with: cmake -DHOME_DIR=<dir> -P populate_home.cmake
if(NOT HOME_DIR)
  message(FATAL_ERROR "HOME_DIR is required")
endif()
file(REMOVE_RECURSE "${HOME_DIR}")
set(z "${HOME_DIR}/zibery")

function(perch dir id state pid)
  file(WRITE "${dir}/info.json"
    "{\"zib_id\":\"${id}\",\"started\":\"2026-01-01T00:00:00Z\",\"mode\":\"m\",\"pid\":${pid},\"session_id\":\"s\",\"state\":\"${state}\"}")
endfunction()

perch("${z}/alpha" alpha listener "\"not-a-number\"")
file(WRITE "${z}/alpha/ready" "")
file(WRITE "${z}/alpha/inbox/1.msg" "hello")
perch("${z}/beta" beta live 4294967295)
file(WRITE "${z}/beta/ready" "")
perch("${z}/gamma" gamma capsule 1)
perch("${z}/alpha/nested/alpha-psyche" alpha-psyche psyche "\"x\"")
file(WRITE "${z}/alpha/nested/alpha-psyche/ready" "")
perch("${z}/alpha/nested/alpha-w1" alpha-w1 working 4294967295)
file(MAKE_DIRECTORY "${z}/no-record")
file(WRITE "${z}/.session-cache" "s1\talpha\ns2\tbeta\n")
file(MAKE_DIRECTORY "${HOME_DIR}/status")
file(WRITE "${HOME_DIR}/status/.psyche-wrapper-alpha.pid" "4294967295\n")
file(WRITE "${HOME_DIR}/settings.json" "{\"sync\":{\"state\":\"declined\"}}")
