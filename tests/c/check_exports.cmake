# Fails unless the dynamic symbol table of LIB defines exactly the eight
# functions of the C interface.
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
                OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
set(want qn_add_word qn_engine_free qn_engine_new qn_load_plugin qn_reload_user_dict
         qn_status_message qn_tokenize qn_tokenize_batch)
set(got "")
string(REPLACE "\n" ";" lines "${table}")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ ]+)$")
    list(APPEND got "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT got)
if(NOT got STREQUAL want)
  message(FATAL_ERROR "exported symbols differ\n  want: ${want}\n  got:  ${got}")
endif()
