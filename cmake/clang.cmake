# clang with Debian 12's libstdc++ 12, as the fuzz targets are built.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  return()
endif()

# Asio turns its C++20 coroutines on only for compilers it knows to have them.
add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)

# libstdc++ 12 declares std::expected only when __cpp_concepts says concepts
# are complete, and clang 16 reports an older value; its concepts do suffice.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("#include <expected>
int main() { std::expected<int, int> e(1); return *e - 1; }" KB_HAVE_STD_EXPECTED)
if(NOT KB_HAVE_STD_EXPECTED)
  add_compile_options(-D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined)
endif()
