# make test:  install what is missing (with the test tools), then build and run every suite
#             (plain, ASan+UBSan, TSan).
# make build: install what the program needs, build the program alone (no test, no benchmark).
# make run:   the same, then start the utility.
# sudo make install / uninstall: the release build into PREFIX (see the README).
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

# The program folder alone (the target `program`: all that `make install` takes, and the
# screenshot tool of scripts/run). A first configure leaves the tests and benchmarks out, so that
# their packages are not needed; in a folder that `make test` configured they stay unbuilt.
build: setup
	@test -f build/release/build.ninja \
	  || cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLUNE_BUILD_TESTS=OFF -DORLUNE_BUILD_BENCH=OFF
	cmake --build build/release -j $(JOBS) --target program

run: build
	./scripts/run

# make package: the Debian package of the release build (build/release/orlune-hid.deb), made as
# yourself.
package: build
	cmake --build build/release -j $(JOBS) --target deb

# sudo make install: the release build, as built by `make build`, into PREFIX (the program
# folder, every file root's), the udev rules of the headset, and what the desktop reads: the
# all-users autostart entry, the applications-menu entry and its icon, written by the installed
# program's own helper (the same checks and entry text as when it asks for the entry itself; with
# DESTDIR it checks the stage, and the entries name PREFIX). The build's helper checks all that
# first, so that a refused install copies and writes nothing. Building is left to the user, so
# that root makes no files in the build folder but the install's two records, which uninstall
# reads: install_manifest.txt (the files) and install_folders.txt (the folders the install made;
# those of an earlier install that are still there stay listed).
# The menu entry and the icon go to DATADIR: a desktop looks for them only in its XDG data
# folders, of which /usr/local/share is the first one that is the administrator's.
PREFIX ?= /opt/OrluneHID
DATADIR ?= /usr/local/share
INSTALL_BUILD ?= build/release
INSTALL_FOLDERS = $(INSTALL_BUILD)/install_folders.txt
UDEV_RULES := /etc/udev/rules.d/70-orlune.rules
AUTOSTART_ENTRY := /etc/xdg/autostart/OrluneHID.desktop
MENU_ENTRY := $(DATADIR)/applications/com.vantorell.OrluneUtility.desktop
# The menu entry's name before it took the id that notifications name: a second menu item.
OLD_MENU_ENTRY := $(DATADIR)/applications/orlune-hid.desktop
MENU_ICON := $(DATADIR)/icons/hicolor/64x64/apps/orlune-hid.png
ENTRY_ARGS = "$(if $(DESTDIR),$(abspath $(DESTDIR)))" "$(PREFIX)/OrluneHID" "$(DATADIR)"
install:
	@test -x "$(INSTALL_BUILD)/OrluneHID" || { echo "No release build: run 'make build' first (as yourself)"; exit 1; }
	"$(INSTALL_BUILD)/OrluneHID" --privileged check-install $(ENTRY_ARGS)
	@{ while read -r folder; do [ -d "$(DESTDIR)$$folder" ] && echo "$$folder"; done < "$(INSTALL_FOLDERS)"; } 2>/dev/null; \
	for folder in "$(PREFIX)" $(foreach f,$(UDEV_RULES) $(AUTOSTART_ENTRY) $(MENU_ENTRY) $(MENU_ICON),"$(patsubst %/,%,$(dir $(f)))"); do \
	  while [ "$$folder" != / ] && [ ! -e "$(DESTDIR)$$folder" ] && [ ! -L "$(DESTDIR)$$folder" ]; do echo "$$folder"; folder=$$(dirname -- "$$folder"); done; \
	done | sort -u > "$(INSTALL_FOLDERS).new" && mv -f -- "$(INSTALL_FOLDERS).new" "$(INSTALL_FOLDERS)"
	cmake --install "$(INSTALL_BUILD)" --prefix "$(PREFIX)"
	install -D -m 0644 scripts/70-orlune.rules "$(DESTDIR)$(UDEV_RULES)"
	"$(DESTDIR)$(PREFIX)/OrluneHID" --privileged install-entries $(ENTRY_ARGS)
	rm -f -- "$(DESTDIR)$(OLD_MENU_ENTRY)"
	@echo "Installed in $(DESTDIR)$(PREFIX). Reload the udev rules and replug the headset:"
	@echo "    sudo udevadm control --reload && sudo udevadm trigger"

# sudo make uninstall: what install wrote (install_manifest.txt), the folders that leaves empty
# in the program folder, the udev rules, the all-users autostart entry, the menu entry and the
# icon, then each folder the install made (install_folders.txt) that is left empty.
uninstall:
	@test -f "$(INSTALL_BUILD)/install_manifest.txt" || { echo "No $(INSTALL_BUILD)/install_manifest.txt: run 'sudo make install' again first"; exit 1; }
	@sed 's|/\./|/|' "$(INSTALL_BUILD)/install_manifest.txt" | while read -r file || [ -n "$$file" ]; do \
	  rm -f -- "$(DESTDIR)$$file" || exit 1; \
	  folder=$$(dirname -- "$(DESTDIR)$$file"); \
	  while [ "$$folder" != "$(DESTDIR)$(PREFIX)" ] && rmdir -- "$$folder" 2>/dev/null; do folder=$$(dirname -- "$$folder"); done; \
	done
	rm -f -- "$(DESTDIR)$(UDEV_RULES)" "$(DESTDIR)$(AUTOSTART_ENTRY)" "$(DESTDIR)$(MENU_ENTRY)" "$(DESTDIR)$(OLD_MENU_ENTRY)" "$(DESTDIR)$(MENU_ICON)"
	@[ ! -f "$(INSTALL_FOLDERS)" ] || sort -r "$(INSTALL_FOLDERS)" | while read -r folder; do \
	  rmdir -- "$(DESTDIR)$$folder" 2>/dev/null || [ ! -d "$(DESTDIR)$$folder" ] \
	    || echo "Left $(DESTDIR)$$folder: it holds files that the install did not write"; \
	done
	@echo "Removed. Reload the udev rules: sudo udevadm control --reload"

clean:
	rm -rf build
