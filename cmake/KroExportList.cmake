# Compares the exported names a check found with the kro_ names listed in
# EXPECTED_FILE (one per line) and appends "unexpected export: x" and
# "missing export: x" lines to the list named by BAD_VAR.
function(kro_compare_exports FOUND EXPECTED_FILE BAD_VAR)
  file(STRINGS ${EXPECTED_FILE} expected REGEX "^kro_")
  set(bad ${${BAD_VAR}})
  foreach(s IN LISTS FOUND)
    if(NOT s IN_LIST expected)
      list(APPEND bad "unexpected export: ${s}")
    endif()
  endforeach()
  foreach(s IN LISTS expected)
    if(NOT s IN_LIST FOUND)
      list(APPEND bad "missing export: ${s}")
    endif()
  endforeach()
  set(${BAD_VAR} "${bad}" PARENT_SCOPE)
endfunction()
