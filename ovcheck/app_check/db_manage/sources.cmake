# The database-mode data store and checks of the application checker.
target_sources(ovcheck PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/flatstore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_functions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_builtins.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_script.cpp
  ${CMAKE_CURRENT_LIST_DIR}/storekeeper.cpp
)
target_link_libraries(ovcheck PRIVATE deps::sqlite deps::zlib)
target_sources(ovcheck PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../elf_check/objcore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../elf_check/objreader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../elf_check/needcheck.cpp
)
target_link_libraries(ovcheck PRIVATE deps::elf)
target_sources(ovcheck PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../rpm_check/capmatch.cpp)
