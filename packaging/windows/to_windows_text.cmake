# cmake -DIN=<text file> -DOUT=<file> -P to_windows_text.cmake: the text with CRLF line ends, as Windows' editors
# expect, and a byte order mark when it is UTF-8 beyond ASCII, so that none takes it for the ANSI code page.
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(READ "${IN}" hex HEX)
string(REGEX MATCHALL ".." bytes "${hex}")
list(FILTER bytes INCLUDE REGEX "^[89a-f]")
if(bytes)
  string(ASCII 239 187 191 bom)
  set(text "${bom}${text}")
endif()
file(WRITE "${OUT}" "${text}")
