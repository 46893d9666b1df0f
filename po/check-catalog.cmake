# Fails when a catalogue lacks a text of its template, leaves one untranslated or marks one fuzzy:
# gettext would show the person the source text instead (the shell's are Chinese).
#   cmake -DMSGCMP=msgcmp -DCATALOG=en.po -DTEMPLATE=texts.pot [-DXGETTEXT=xgettext -DSOURCES=list]
#         [-DSTAMP=file] -P check-catalog.cmake
# With SOURCES (a file naming one source a line) the template is extracted from them first, so
# that a text added to the code without a translation is caught as well.
if(SOURCES)
  execute_process(COMMAND ${XGETTEXT} --from-code=UTF-8 --language=C++ --keyword=tr --keyword=trNoop
                          --files-from=${SOURCES} -o ${TEMPLATE}
                  RESULT_VARIABLE extracted ERROR_VARIABLE extraction)
  if(NOT extracted EQUAL 0)
    message(FATAL_ERROR "Extracting the texts to translate failed:\n${extraction}")
  endif()
endif()
execute_process(COMMAND ${MSGCMP} ${CATALOG} ${TEMPLATE}
                RESULT_VARIABLE compared OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT compared EQUAL 0)
  # Texts the code no longer has are harmless; the rest is what the person would miss.
  string(REGEX REPLACE "[^\n]*warning: this message is not used\n" "" err "${err}")
  message(FATAL_ERROR "${CATALOG} does not translate every text (run po/update.sh and fill in "
                      "what is new, untranslated or fuzzy):\n${err}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
