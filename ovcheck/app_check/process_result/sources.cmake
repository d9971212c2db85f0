# Check state, grades and tips of the application checker.
target_sources(ovcheck PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/verdictcode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tips.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recommand.cpp
)
