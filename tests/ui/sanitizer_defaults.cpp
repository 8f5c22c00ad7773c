// fontconfig's caches, made when GTK first lays out text, are kept for the process's life;
// LeakSanitizer reads this list when the test process ends. As in the program's runs
// (tests/support/lsan.supp), the entry can hide a fontconfig object of ours never destroyed.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
