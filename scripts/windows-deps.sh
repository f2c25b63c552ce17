#!/usr/bin/env bash
# Builds the static libraries the Windows build links (x86_64-w64-mingw32) from Debian 12's source packages,
# into a cache folder keyed by the versions, the flags and this recipe; a second run finds it and returns.
#   bash scripts/windows-deps.sh            build unless cached; prints nothing else on a hit
#   bash scripts/windows-deps.sh --check    exit 0 when the cached prefix is there, 1 when it would be built
#   bash scripts/windows-deps.sh --prefix   print the prefix folder (built or not)
# Needs the deb-src entries and the toolchain that scripts/bootstrap.sh installs. Run it under nice: it takes
# half an hour to an hour cold on two cores.
set -euo pipefail

host=x86_64-w64-mingw32
# Debian 12's versions. openssl: bookworm's own, the security suite's .dsc is not served.
sources=(
  gmp=2:6.2.1+dfsg1-1.1
  nettle=3.8.1-2
  libtasn1-6=4.19.0-2+deb12u1
  gnutls28=3.7.9-2+deb12u7
  ngtcp2=0.12.1+dfsg-1+deb12u1
  libsodium=1.0.18-1+deb12u1
  openssl=3.0.20-1~deb12u2
  curl=7.88.1-10+deb12u15
  googletest=1.12.1-0.2
)
# Header-only parts come from the installed Debian packages; their versions join the key.
header_packages=(libboost1.81-dev nlohmann-json3-dev)
cflags="-O2"

mode=build
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  --prefix) mode=prefix ;;
  *) echo "usage: bash scripts/windows-deps.sh [--check|--prefix]" >&2; exit 2 ;;
esac

toolchain_version() { "$host-gcc-posix" -dumpfullversion 2>/dev/null || echo none; }
key="$({
  printf '%s\n' "${sources[@]}" "$cflags" "$(toolchain_version)"
  dpkg-query -W -f='${Package} ${Version}\n' "${header_packages[@]}" 2>/dev/null || true
  cat "$0"
} | sha256sum | cut -c1-16)"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/orvik-windows-deps"
prefix="$cache/$key"

case "$mode" in
  prefix) echo "$prefix"; exit 0 ;;
  check) [ -f "$prefix/.complete" ]; exit ;;
esac
[ -f "$prefix/.complete" ] && exit 0

jobs="$(nproc)"
# Built in a private folder and moved into place whole, so a stopped run never leaves a half prefix.
P="$cache/.partial-$key-$$"
work="$(mktemp -d "${TMPDIR:-/tmp}/orvik-windows-deps.XXXXXX")"
trap 'rm -rf "$work" "$P"' EXIT
mkdir -p "$P/include" "$P/lib/pkgconfig"

started=$SECONDS
stage_start=$SECONDS
stage_name=
stage() {
  [ -z "$stage_name" ] || echo "== $stage_name: $((SECONDS - stage_start)) s" >&2
  stage_name=$1 stage_start=$SECONDS
}

# A static-only prefix: what a library needs privately, every program linking it needs too.
static_pc() {
  local pc
  for pc in "$P"/lib/pkgconfig/*.pc; do
    awk '/^Libs.private:/ { sub(/^Libs.private:/, ""); lp = lp $0; next }
         /^Requires.private:/ { sub(/^Requires.private:/, ""); rp = rp " " $0; next }
         { lines[++n] = $0 }
         END { for (i = 1; i <= n; i++) {
                 l = lines[i]
                 if (l ~ /^Libs:/) l = l lp
                 if (l ~ /^Requires:/) { l = l " " rp; rp = "" }
                 print l }
               if (rp != "") print "Requires:" rp }' "$pc" >"$pc.new"
    mv "$pc.new" "$pc"
  done
}

# apt checks the .dsc against the signed Sources index. One failed download stops apt-get source from
# unpacking the rest, so fetch first and unpack each alone.
stage fetch
cd "$work"
apt-get source --download-only "${sources[@]}" >/dev/null
for dsc in ./*.dsc; do dpkg-source -x "$dsc" >/dev/null; done
src() { local d=("$work/$1"-[0-9]*/); cd "${d[0]}"; }

export CC="$host-gcc-posix" CXX="$host-g++-posix" AR="$host-ar" RANLIB="$host-ranlib"
export CFLAGS="$cflags" CXXFLAGS="$cflags" CPPFLAGS="-I$P/include" LDFLAGS="-L$P/lib"
export PKG_CONFIG_LIBDIR="$P/lib/pkgconfig" PKG_CONFIG_PATH=""
static=(--host="$host" --prefix="$P" --libdir="$P/lib" --enable-static --disable-shared)

stage gmp
src gmp
# Debian's tree has no doc/ (not free); configure still names its Makefile, and only the library is built.
mkdir -p doc && : >doc/Makefile.in
./configure "${static[@]}" >/dev/null
libdirs="mpn mpz mpq mpf printf scanf rand"
make -j"$jobs" SUBDIRS="$libdirs" >/dev/null
make SUBDIRS="$libdirs" install >/dev/null
static_pc

stage nettle
src nettle
./configure "${static[@]}" --disable-documentation --disable-openssl >/dev/null
make -j"$jobs" all-here >/dev/null
make install-here >/dev/null
static_pc

stage libtasn1
src libtasn1-6
./configure "${static[@]}" --disable-doc --disable-valgrind-tests >/dev/null
make -j"$jobs" -C lib >/dev/null
make -C lib install >/dev/null
static_pc

stage gnutls
src gnutls28
./configure "${static[@]}" --without-p11-kit --without-idn --disable-tests --disable-doc --disable-manpages \
  --disable-cxx --disable-tools --disable-nls --without-tpm --without-tpm2 --with-included-unistring \
  --disable-libdane --without-zlib --without-brotli --without-zstd --disable-guile --disable-full-test-suite \
  --disable-valgrind-tests --disable-ktls --disable-srp-authentication --disable-gost --disable-heartbeat-support \
  >/dev/null
make -j"$jobs" -C gl >/dev/null
make -j"$jobs" -C lib >/dev/null
make -C lib install >/dev/null
static_pc
# A static-only prefix: nothing here comes from a DLL.
sed -i 's/^# define _SYM_EXPORT __declspec(dllimport)$/# define _SYM_EXPORT/' "$P/include/gnutls/gnutls.h"

cmake_cross=(
  -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$CC"
  -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_RC_COMPILER="$host-windres" -DCMAKE_C_FLAGS="$cflags"
  -DCMAKE_CXX_FLAGS="$cflags" -DCMAKE_FIND_ROOT_PATH="$P;/usr/$host" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
  -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY -DCMAKE_INSTALL_PREFIX="$P" -DCMAKE_INSTALL_LIBDIR=lib
)

stage ngtcp2
src ngtcp2
cmake -S . -B build "${cmake_cross[@]}" -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF -DENABLE_SHARED_LIB=OFF \
  -DENABLE_STATIC_LIB=ON -DCMAKE_DISABLE_FIND_PACKAGE_Libev=ON -DCMAKE_DISABLE_FIND_PACKAGE_Libnghttp3=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_CUnit=ON -DCMAKE_DISABLE_FIND_PACKAGE_Jemalloc=ON >/dev/null
cmake --build build -j"$jobs" >/dev/null
cmake --install build >/dev/null
# The static libraries carry a suffix their .pc files do not name, and a static link needs NGTCP2_STATICLIB.
mv "$P/lib/libngtcp2_static.a" "$P/lib/libngtcp2.a"
mv "$P/lib/libngtcp2_crypto_gnutls_static.a" "$P/lib/libngtcp2_crypto_gnutls.a"
sed -i 's/^Cflags: .*/& -DNGTCP2_STATICLIB/' "$P/lib/pkgconfig/libngtcp2.pc"
echo "Requires: libngtcp2 gnutls" >>"$P/lib/pkgconfig/libngtcp2_crypto_gnutls.pc"

stage libsodium
src libsodium
autoreconf -fi >/dev/null 2>&1
./configure "${static[@]}" >/dev/null
make -j"$jobs" -C src >/dev/null
make -C src install >/dev/null
make install-pkgconfigDATA >/dev/null

# The relay's TLS (server and client) is Boost.Asio's ssl, which is built on OpenSSL alone.
stage openssl
src openssl
(
  unset CC CXX AR RANLIB CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
  perl Configure mingw64 no-shared no-tests no-engine no-dso no-comp no-srp no-ssl3 no-dtls no-legacy \
    "$cflags" --cross-compile-prefix="$host-" --prefix="$P" --libdir=lib >/dev/null
  make -j"$jobs" build_libs >/dev/null
  make install_dev >/dev/null
)

stage curl
src curl
./configure "${static[@]}" --with-schannel --without-openssl --without-gnutls --without-libpsl --without-brotli \
  --without-zstd --without-zlib --without-libidn2 --without-nghttp2 --without-ngtcp2 --without-nghttp3 \
  --without-librtmp --without-libssh2 --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher \
  --disable-mqtt --disable-ftp --disable-file --disable-manual --disable-docs >/dev/null
make -j"$jobs" -C lib >/dev/null
make -C lib install >/dev/null
make -C include install >/dev/null
make install-pkgconfigDATA >/dev/null

stage googletest
src googletest
cmake -S . -B build "${cmake_cross[@]}" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >/dev/null
cmake --build build -j"$jobs" >/dev/null
cmake --install build >/dev/null

stage boost-url
# Debian's Boost and nlohmann-json headers are the same on every system; Boost.URL is one compiled library.
ln -s /usr/include/boost "$P/include/boost"
ln -s /usr/include/nlohmann "$P/include/nlohmann"
mkdir -p "$P/share/cmake"
cp -r /usr/share/cmake/nlohmann_json "$P/share/cmake/"
printf '#include <boost/url/src.hpp>\n' >"$work/boost_url.cpp"
"$CXX" -std=c++20 $cflags -I"$P/include" -c "$work/boost_url.cpp" -o "$work/boost_url.o"
"$AR" rcs "$P/lib/libboost_url.a" "$work/boost_url.o"

stage done
static_pc
# Installed files name the folder they were built in; they move with it.
grep -rlI --exclude-dir=boost --exclude-dir=nlohmann -F "$P" "$P" | xargs -r sed -i "s|$P|$prefix|g" || true
touch "$P/.complete"
rm -rf "$prefix"
mv "$P" "$prefix"
echo "prefix: $prefix ($((SECONDS - started)) s)" >&2
