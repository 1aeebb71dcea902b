# quennel_bench --write-binary without a corpus: the word list is converted,
# engine creation from the binary file is the only measurement, and one that
# needs a text is refused before anything is written. The converted file then
# tokenizes a text exactly as the word list does.
#   cmake -DBENCH=path/to/quennel_bench -DWORK=DIR -P write_binary_test.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/words.txt" "中国\t5\n中国人\t3\nabc\n人民\t2.5\n")
file(WRITE "${WORK}/text.txt" "我是中国人民。\nabc中国人 中国\n")

# Runs quennel_bench with ARGS and checks its exit status (OK or FAILS), that
# its output matches every MATCH and no NO_MATCH regex, and which files it
# wrote (WRITES) or did not (NOT_WRITTEN). Sets OUTPUT in the caller.
function(bench_case name)
  cmake_parse_arguments(PARSE_ARGV 1 c "OK;FAILS" "" "ARGS;MATCH;NO_MATCH;WRITES;NOT_WRITTEN")
  execute_process(COMMAND "${BENCH}" ${c_ARGS} WORKING_DIRECTORY "${WORK}"
                  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
  if(c_OK AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: exit status ${rc}\n${out}")
  endif()
  if(c_FAILS AND rc EQUAL 0)
    message(FATAL_ERROR "${name}: succeeded, should have failed\n${out}")
  endif()
  foreach(re IN LISTS c_MATCH)
    if(NOT out MATCHES "${re}")
      message(FATAL_ERROR "${name}: no match for \"${re}\" in\n${out}")
    endif()
  endforeach()
  foreach(re IN LISTS c_NO_MATCH)
    if(out MATCHES "${re}")
      message(FATAL_ERROR "${name}: \"${re}\" should not match\n${out}")
    endif()
  endforeach()
  foreach(f IN LISTS c_WRITES)
    if(NOT EXISTS "${WORK}/${f}")
      message(FATAL_ERROR "${name}: ${f} was not written\n${out}")
    endif()
  endforeach()
  foreach(f IN LISTS c_NOT_WRITTEN)
    if(EXISTS "${WORK}/${f}")
      message(FATAL_ERROR "${name}: ${f} was written\n${out}")
    endif()
  endforeach()
  set(OUTPUT "${out}" PARENT_SCOPE)
endfunction()

bench_case("convert, then time engine creation" OK
  ARGS --system-dict words.txt --write-binary timed.qndict --reps 1
  WRITES timed.qndict
  MATCH "INFO wrote timed.qndict words=4 " "\nRESULT peer=quennel measure=create dict=timed.qndict "
  NO_MATCH "measure=(tokenize|batch)")
bench_case("convert only" OK
  ARGS --system-dict words.txt --write-binary only.qndict --only none
  WRITES only.qndict
  NO_MATCH "RESULT")
bench_case("a text measurement without a text" FAILS
  ARGS --system-dict words.txt --write-binary refused.qndict --only create,lines
  NOT_WRITTEN refused.qndict
  MATCH "--only lines needs --corpus")

# Equal checksums: the same tokens, field by field, from both dictionaries.
set(text_args --corpus text.txt --reps 1 --only whole,batch --workers 2 --modes 0,2)
bench_case("tokens from the word list" OK ARGS --system-dict words.txt ${text_args})
string(REGEX MATCHALL "checksum=[0-9a-f]+" from_text "${OUTPUT}")
bench_case("tokens from the converted file" OK ARGS --system-dict timed.qndict ${text_args})
string(REGEX MATCHALL "checksum=[0-9a-f]+" from_binary "${OUTPUT}")
list(LENGTH from_text n)
if(NOT n EQUAL 4 OR NOT from_text STREQUAL from_binary)
  message(FATAL_ERROR "checksums differ\n  word list: ${from_text}\n  binary:    ${from_binary}")
endif()
