# Sourced by the test scripts. test_build_flags OPTIMISATION sets the array
# TEST_BUILD_FLAGS to the CMake options that give a RelWithDebInfo test
# build that optimisation and line tables only (-g1): they are all a
# failure report or a backtrace needs, and they build a quarter faster than
# full debug information.
test_build_flags() {
  local flags="$1 -g1 -DNDEBUG"
  TEST_BUILD_FLAGS=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags")
}
