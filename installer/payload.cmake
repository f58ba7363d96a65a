# Writes the installer's file lists at build time: File lines for every program and picture it
# ships, and the uninstaller's matching Delete lines, so the two can never drift apart.
#   cmake -DBIN_DIR=... -DPROGRAMS=a.exe;b.exe -DPICTURES=... -DOUT_DIR=... -P payload.cmake
# PROGRAMS are full paths; PICTURES are the names the client loads, each required in BIN_DIR.
# Beside them go flags.dat, every flag it names and any other picture or icon in BIN_DIR.
# A stamp naming every file with its digest makes the installer again when any of them changes.
foreach(var BIN_DIR PROGRAMS PICTURES OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "payload.cmake: ${var} is not set")
  endif()
endforeach()

set(missing "")
set(files ${PROGRAMS})
foreach(name ${PICTURES} flags.dat)
  list(APPEND files ${BIN_DIR}/${name})
endforeach()
if(EXISTS ${BIN_DIR}/flags.dat)
  file(STRINGS ${BIN_DIR}/flags.dat flag_names)
  foreach(name ${flag_names})
    string(STRIP "${name}" name)
    if(name STREQUAL "")
      continue()
    endif()
    if(name MATCHES "[/\\\\]" OR name MATCHES "^\\.")
      message(FATAL_ERROR "payload.cmake: flags.dat names '${name}', not a plain file name")
    endif()
    list(APPEND files ${BIN_DIR}/${name})
  endforeach()
endif()
file(GLOB other_pictures LIST_DIRECTORIES false
  ${BIN_DIR}/*.png ${BIN_DIR}/*.PNG ${BIN_DIR}/*.ico ${BIN_DIR}/*.gif)
list(APPEND files ${other_pictures})
list(REMOVE_DUPLICATES files)

set(install_lines "")
set(remove_lines "")
set(stamp_lines "")
foreach(path ${files})
  if(NOT EXISTS ${path})
    list(APPEND missing ${path})
    continue()
  endif()
  get_filename_component(name ${path} NAME)
  string(APPEND install_lines "File \"${path}\"\n")
  string(APPEND remove_lines "Delete \"$INSTDIR\\${name}\"\n")
  file(MD5 ${path} digest)
  string(APPEND stamp_lines "${path} ${digest}\n")
endforeach()
if(missing)
  list(JOIN missing "\n  " missing_text)
  message(FATAL_ERROR "The installer needs files the build has not made:\n  ${missing_text}")
endif()

# Written only when changed, so an unchanged list does not make the installer again.
file(CONFIGURE OUTPUT ${OUT_DIR}/payload_install.nsh CONTENT "${install_lines}" @ONLY)
file(CONFIGURE OUTPUT ${OUT_DIR}/payload_remove.nsh CONTENT "${remove_lines}" @ONLY)
file(CONFIGURE OUTPUT ${OUT_DIR}/payload_stamp.txt CONTENT "${stamp_lines}" @ONLY)
