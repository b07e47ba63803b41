# SPDX-License-Identifier: GPL-3.0-or-later
# The command line's template of messages, extracted by xgettext from its sources:
#   cmake -DXGETTEXT=... -DSOURCE_DIR=<the project> -DVERSION=x.y.z -DOUTPUT=<file.pot> -P extract.cmake
# Run by the target torvexa_update_po (into po/torvexa-cli.pot) and by the test that the committed
# template holds what the sources say (into a scratch file). An existing OUTPUT that differs only in
# the date of its making is left as it is.
file(GLOB sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/cli/*.cpp ${SOURCE_DIR}/cli/*.h)
list(SORT sources)
set(fresh ${OUTPUT}.new)
execute_process(
  COMMAND ${XGETTEXT} --language=C++ --from-code=UTF-8 --keyword=_ --keyword=N_ --keyword=P_:1,2 --keyword=C_:1c,2 --keyword=Command:2
          --flag=Formatted:1:c-format
          --add-comments=TRANSLATORS: --add-location=file --package-name=torvexa-cli --package-version=${VERSION}
          "--copyright-holder=torvexa-id_reader developers" --msgid-bugs-address=devel@torvexa.invalid
          --output=${fresh} ${sources}
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "xgettext failed")
endif()
# The header's date of making aside, as the text of the file.
function(without_date file variable)
  file(READ ${file} text)
  string(REGEX REPLACE "\"POT-Creation-Date: [^\"]*\"" "" text "${text}")
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()
if(EXISTS ${OUTPUT})
  without_date(${OUTPUT} old)
  without_date(${fresh} new)
  if(old STREQUAL new)
    file(REMOVE ${fresh})
    return()
  endif()
endif()
file(RENAME ${fresh} ${OUTPUT})
