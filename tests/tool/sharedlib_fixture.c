/* A library no program links: whether it is still loaded shows whether SharedLibrary let it go. */
int sharedlib_fixture_answer(void) { return 42; }
