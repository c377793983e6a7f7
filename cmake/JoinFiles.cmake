# cmake -DOUT=<file> -DPARTS=<file;file;...> -P JoinFiles.cmake
# Writes the parts one after another with one empty line between them, so a
# page script kept as several files is served as the one script it was.
if(NOT OUT OR NOT PARTS)
  message(FATAL_ERROR "JoinFiles.cmake needs OUT and PARTS")
endif()
set(text "")
set(first TRUE)
foreach(part IN LISTS PARTS)
  file(READ "${part}" bytes)
  if(NOT first)
    string(APPEND text "\n")
  endif()
  string(APPEND text "${bytes}")
  set(first FALSE)
endforeach()
file(WRITE "${OUT}.part" "${text}")
file(RENAME "${OUT}.part" "${OUT}")
