# Third-party packages, found once for the whole tree.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Poco REQUIRED COMPONENTS Foundation Net NetSSL Crypto XML Util)
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(wxWidgets 3.2 REQUIRED COMPONENTS base)
pkg_check_modules(WXSQLITE3 REQUIRED IMPORTED_TARGET wxsqlite3-3.2)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
find_package(GTest REQUIRED)
include(GoogleTest)

# wx base (strings, wxSQLite3) without any GUI header, for the libraries below the desktop.
add_library(quillo_wxbase INTERFACE)
target_include_directories(quillo_wxbase SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(quillo_wxbase INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(quillo_wxbase INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(quillo_wxbase INTERFACE ${wxWidgets_LIBRARIES} PkgConfig::WXSQLITE3)

# quillo_add_test(name SOURCES ... LIBS ...): one gtest binary registered with ctest.
function(quillo_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
