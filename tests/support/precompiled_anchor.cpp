// The file the test programs' precompiled headers are built with; the
// program itself has no tests.
