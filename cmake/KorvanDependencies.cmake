# Every system library the project uses, found once for all targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(GLIBMM REQUIRED IMPORTED_TARGET glibmm-2.4>=2.66 giomm-2.4)
pkg_check_modules(SIGCPP REQUIRED IMPORTED_TARGET sigc++-2.0)
pkg_check_modules(GTKMM REQUIRED IMPORTED_TARGET gtkmm-3.0>=3.24)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium>=1.0.18)
# SHA-512 and Ed25519 signing of large documents (faster hashing than libsodium).
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
pkg_check_modules(GPIOD REQUIRED IMPORTED_TARGET libgpiod>=1.6 libgpiod<2)
find_package(jsoncpp CONFIG REQUIRED)

if(KORVAN_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
if(KORVAN_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()

# Local user interface: SVG screens through librsvg, synthetic input in window tests.
pkg_check_modules(RSVG REQUIRED IMPORTED_TARGET librsvg-2.0)
pkg_check_modules(QRCODEGEN REQUIRED IMPORTED_TARGET qrcodegencpp)
pkg_check_modules(XTST IMPORTED_TARGET xtst x11)
find_program(MSGFMT msgfmt REQUIRED)
find_program(MSGCAT msgcat REQUIRED)

# Head messages: flatc generates the accessors; the generated header checks that
# the library headers are the same version.
find_package(FlatBuffers 2.0.8 EXACT CONFIG REQUIRED)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
pkg_check_modules(XEXT REQUIRED IMPORTED_TARGET xext x11)

# The report store.
find_package(SQLite3 REQUIRED)
pkg_check_modules(LDAP REQUIRED IMPORTED_TARGET ldap lber)

# The program's allocator. The C library's takes a lock of the arena a block
# came from to free it, and a block freed by another thread than the one that
# took it waits there: every request crosses from a network thread to the main
# loop and its answer back, and with one client keeping the network threads
# busy over half the program's system calls were such waits. jemalloc frees
# into a cache of the thread's own. The sanitizer builds keep the allocators
# they bring.
if(KORVAN_SANITIZE OR KORVAN_TSAN OR KORVAN_FUZZ)
  set(_korvan_jemalloc_default OFF)
else()
  set(_korvan_jemalloc_default ON)
endif()
option(KORVAN_JEMALLOC "Link jemalloc, the allocator the program ships with" ${_korvan_jemalloc_default})
if(KORVAN_JEMALLOC)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
endif()

# The Swagger UI's files are kept deflated.
find_package(ZLIB REQUIRED)

# The REST server: Boost.Beast and Asio, header-only.
find_package(Boost 1.81 REQUIRED CONFIG)
