#!/usr/bin/env bash
# Installs the library into a temporary prefix, then builds the example
# program and a C++ consumer against the installed package twice: with
# pkg-config and with find_package; last, builds the consumer with the library
# as a subdirectory of its project, where warnings must not be errors. Runs
# what it built.
# Usage: run_install_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
build=$(realpath "$1") src=$(realpath "$2") work=$(realpath -m "$3")
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

# The installed library exports exactly the eight functions of the C interface.
lib=$(ls "$prefix"/lib*/libquennel.so | head -n 1)
exported=$(nm -D --defined-only "$lib" | awk '$2 == "T" { print $3 }' | sort | tr '\n' ' ')
want="qn_add_word qn_engine_free qn_engine_new qn_load_plugin qn_reload_user_dict qn_status_message qn_tokenize qn_tokenize_batch "
if [ "$exported" != "$want" ]; then
  echo "exported symbols differ: got [$exported] want [$want]" >&2
  exit 1
fi

# The installed header stands on its own, as C99 and as C++.
echo '#include <quennel.h>' > "$work/header.c"
cc -std=c99 -Wall -Wextra -pedantic -Werror -I"$prefix/include" -c "$work/header.c" -o "$work/header_c.o"
c++ -std=c++17 -Wall -Wextra -pedantic -Werror -x c++ -I"$prefix/include" -c "$work/header.c" -o "$work/header_cc.o"

# pkg-config
export PKG_CONFIG_PATH="$(dirname "$lib")/pkgconfig"
cc -std=c99 -Wall -Wextra -Werror "$src/examples/quennel_example.c" $(pkg-config --cflags --libs quennel) \
  -o "$work/example_pc"
c++ -std=c++17 -Wall -Wextra -Werror "$src/tests/install/consumer.cc" $(pkg-config --cflags --libs quennel) \
  -o "$work/consumer_pc"
libdir=$(pkg-config --variable=libdir quennel)
LD_LIBRARY_PATH="$libdir" "$work/consumer_pc"
printf 'ab cd' | LD_LIBRARY_PATH="$libdir" "$work/example_pc" >/dev/null

# find_package
cmake -S "$src/tests/install/consumer" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DQUENNEL_SOURCE_DIR="$src" >/dev/null
cmake --build "$work/consumer-build" >/dev/null
"$work/consumer-build/consumer_from_package"
printf 'ab cd' | "$work/consumer-build/example_from_package" >/dev/null
# Fails unless the library's own sources in the compile database of build
# directory $1 are compiled with -Wall, and with -Werror exactly when $2 is
# "yes". Warnings stay on everywhere; only a build of ours makes them errors.
check_werror() {
  local commands
  commands=$(grep '"command":' "$1/compile_commands.json" | grep -F -- "$src/core/src/" || true)
  if [ -z "$commands" ] || grep -q -v -e ' -Wall ' <<<"$commands"; then
    echo "$1: the library's sources are not all compiled with -Wall" >&2
    exit 1
  fi
  if [ "$2" = yes ] && grep -q -v -e ' -Werror ' <<<"$commands"; then
    echo "$1: a build of the library alone does not make warnings errors" >&2
    exit 1
  fi
  if [ "$2" = no ] && grep -q -e '-Werror' <<<"$commands"; then
    echo "$1: a parent project's build of the library makes warnings errors" >&2
    exit 1
  fi
}

# The library as the top-level project: warnings are errors by default.
cmake -S "$src" -B "$work/top-level-build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DQUENNEL_BUILD_TESTS=OFF \
  -DQUENNEL_BUILD_EXAMPLES=OFF -DQUENNEL_INSTALL=OFF >/dev/null
check_werror "$work/top-level-build" yes

# add_subdirectory: no tests, examples or install rules of ours are generated,
# and warnings are not errors, so that a newer compiler's warning cannot break
# the parent's build.
cmake -S "$src/tests/install/subdirectory" -B "$work/subdirectory-build" -DQUENNEL_SOURCE_DIR="$src" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
if [ -e "$work/subdirectory-build/quennel/tests" ] || [ -e "$work/subdirectory-build/quennel/examples" ]; then
  echo "tests or examples configured inside a parent project" >&2
  exit 1
fi
check_werror "$work/subdirectory-build" no
cmake --build "$work/subdirectory-build" -j4 --target consumer_from_subdirectory >/dev/null
"$work/subdirectory-build/consumer_from_subdirectory"
echo "install test passed"
