# make test:  install what is missing (with the test tools), then build and run every suite
#             (plain, ASan+UBSan, TSan).
# make build: install what the program needs, build the program alone (no test, no benchmark).
# make run:   the same, then start the utility.
# make package: make build, then the release build's Debian package (run it as yourself).
# sudo make install / uninstall: apt installs that package or purges it (see the README).
JOBS ?= $(shell nproc)
# Under the sanitizers a test that crashed by a signal inside a desktop library's own code (GTK,
# the tray, Mesa, in the tests' child processes), with no sanitizer report and no failed
# assertion, runs once more (scripts/desktop_crash); any other failure counts at once, and the
# plain build gets no second chance. `make test` ends with the list of the tests that needed a
# second try.
export RETRY_LIST := $(CURDIR)/build/second-tries.txt
GEN := -G Ninja

.PHONY: setup setup-tests test test-release test-asan test-tsan fuzz build run package install uninstall clean

setup:
	./scripts/setup
setup-tests:
	./scripts/setup --tests

build/release/build.ninja:
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
build/asan/build.ninja:
	cmake -S . -B build/asan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DORLUNE_SANITIZE=address,undefined -DORLUNE_BUILD_BENCH=OFF
build/tsan/build.ninja:
	cmake -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DORLUNE_SANITIZE=thread -DORLUNE_BUILD_BENCH=OFF

# A release folder that `make build` configured first has no tests nor benchmarks yet.
test-release: build/release/build.ninja
	@grep -qx 'ORLUNE_BUILD_TESTS:BOOL=ON' build/release/CMakeCache.txt && grep -qx 'ORLUNE_BUILD_BENCH:BOOL=ON' build/release/CMakeCache.txt \
	  || cmake -S . -B build/release -DORLUNE_BUILD_TESTS=ON -DORLUNE_BUILD_BENCH=ON
	cmake --build build/release -j $(JOBS)
	./scripts/test_suite build/release $(JOBS)
test-asan: build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ./scripts/test_suite build/asan $(JOBS) desktop-crash-retry
test-tsan: build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ./scripts/test_suite build/tsan $(JOBS) desktop-crash-retry

test: setup-tests
	@mkdir -p build && rm -f $(RETRY_LIST)
	@$(MAKE) test-release test-asan test-tsan; status=$$?; \
	echo "Tests that needed a second try:"; \
	if [ -s $(RETRY_LIST) ]; then sed 's/^/  /' $(RETRY_LIST); else echo "  none"; fi; \
	exit $$status

# make fuzz: every libFuzzer target of the project (clang, ASan+UBSan; each declared with
# orlune_fuzz_target) for FUZZ_SECONDS each, each with its own corpus, its seeds and its
# dictionary; ends with a table of each target's coverage and fails when one fails.
FUZZ_SECONDS ?= 60
build/fuzz/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(GEN) -DCMAKE_BUILD_TYPE=Debug -DORLUNE_SANITIZE=address,undefined -DORLUNE_FUZZ=ON -DORLUNE_BUILD_BENCH=OFF
fuzz: setup-tests build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS) --target fuzz_targets
	./scripts/fuzz build/fuzz $(FUZZ_SECONDS)

# The program folder alone (the target `program`: all that the package takes, and the
# screenshot tool of scripts/run). A first configure leaves the tests and benchmarks out, so that
# their packages are not needed; in a folder that `make test` configured they stay unbuilt.
build: setup
	@test -f build/release/build.ninja \
	  || cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLUNE_BUILD_TESTS=OFF -DORLUNE_BUILD_BENCH=OFF
	cmake --build build/release -j $(JOBS) --target program

run: build
	./scripts/run

# make package: the Debian package of the release build (build/release/orlune-hid.deb, its
# binaries' debug information beside it in orlune-hid-dbgsym.ddeb), made as yourself. Its version
# follows the commit. sudo make install / uninstall: apt installs that package or purges it; dpkg keeps
# the records of what it installed. Root builds nothing, so that it makes no files in the build
# folder. A copy elsewhere is `cmake --install build/release --prefix P` (the program folder
# alone): an install that PREFIX or DESTDIR would move is refused before anything is written.
PACKAGE := $(CURDIR)/build/release/orlune-hid.deb
define refuse-relocation
	@[ -z "$(PREFIX)$(DESTDIR)" ] || { echo "make $@ takes no PREFIX or DESTDIR: it installs the package (/opt/OrluneHID)."; \
	  echo "For a copy elsewhere: cmake --install build/release --prefix P (the program folder alone)"; exit 2; }
	@[ "$$(id -u)" -eq 0 ] || { echo "make $@ needs root: sudo make $@"; exit 1; }
endef
package: build
	cmake --build build/release -j $(JOBS) --target deb

# The package that was built is installed whatever is installed: apt reinstalls it when the
# installed version is the same (a rebuild of the same commit), and goes down to it from a later
# one. apt resolves what it depends on either way.
install:
	$(refuse-relocation)
	@[ -f "$(PACKAGE)" ] || { echo "No package $(PACKAGE): run 'make package' first (as yourself)"; exit 1; }
	@if [ "$$(dpkg-query -W -f='$${db:Status-Abbrev}$${Version}' orlune-hid 2>/dev/null)" = \
	      "ii $$(dpkg-deb -f "$(PACKAGE)" Version)" ]; then reinstall=--reinstall; else reinstall=; fi; \
	  echo apt-get install -y --allow-downgrades $$reinstall "$(PACKAGE)"; \
	  apt-get install -y --allow-downgrades $$reinstall "$(PACKAGE)"

# Purged: the all-users autostart entry, a conffile that a removal keeps, goes too.
uninstall:
	$(refuse-relocation)
	@dpkg-query -W -f='$${db:Status-Abbrev}' orlune-hid 2>/dev/null | grep -q '^.[^n]' \
	  || { echo "orlune-hid is not installed: nothing to uninstall"; exit 1; }
	apt-get purge -y orlune-hid

clean:
	rm -rf build
