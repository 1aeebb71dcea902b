#!/usr/bin/env bash
# Installs the library into a temporary prefix, then builds the example
# program and a C++ consumer against the installed package twice: with
# pkg-config and with find_package; last, builds the consumer with the library
# as a subdirectory of its project. Runs what it built.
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
# add_subdirectory: no tests, examples or install rules of ours are generated.
cmake -S "$src/tests/install/subdirectory" -B "$work/subdirectory-build" -DQUENNEL_SOURCE_DIR="$src" \
  >/dev/null
if [ -e "$work/subdirectory-build/quennel/tests" ] || [ -e "$work/subdirectory-build/quennel/examples" ]; then
  echo "tests or examples configured inside a parent project" >&2
  exit 1
fi
cmake --build "$work/subdirectory-build" -j4 --target consumer_from_subdirectory >/dev/null
"$work/subdirectory-build/consumer_from_subdirectory"
echo "install test passed"
