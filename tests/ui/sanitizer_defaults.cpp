// fontconfig's caches, made when GTK first lays out text, are kept for the process's life;
// LeakSanitizer reads this list when the test process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
