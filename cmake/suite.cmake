# Reads suite.txt, the suite described once, and writes it out for C++
# (<build>/suite.hpp) and for the shell (<build>/suite.sh). Sets, for the
# build files: SYNCHRO_SUITE (NAME:FOLDER:threaded-or-empty for each
# program).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/suite.txt)
file(STRINGS ${PROJECT_SOURCE_DIR}/suite.txt described REGEX "^[a-z]")

set(SYNCHRO_SUITE "")
set(hpp_programs "")
set(hpp_statuses "")
set(hpp_codes "")
set(hpp_variables "")
set(hpp_records "")
set(hpp_settings "")
set(hpp_numbers "")
set(sh_environment "")
set(hpp_environment "")
set(sh_programs "")
set(sh_threaded "")
set(sh_lines "")
foreach(line IN LISTS described)
    string(REGEX MATCH "^([a-z]+) +([^ ]+) *(.*)$" matched "${line}")
    set(kind ${CMAKE_MATCH_1})
    set(first ${CMAKE_MATCH_2})
    set(rest "${CMAKE_MATCH_3}")
    if(kind STREQUAL "program")
        string(REGEX MATCH "^([^ ]+) *(.*)$" matched "${rest}")
        set(folder ${CMAKE_MATCH_1})
        set(threaded "")
        set(truth false)
        if(CMAKE_MATCH_2 STREQUAL "threaded")
            set(threaded threaded)
            set(truth true)
            string(APPEND sh_threaded " ${first}")
        endif()
        list(APPEND SYNCHRO_SUITE "${first}:${folder}:${threaded}")
        string(APPEND hpp_programs "    {\"${first}\", \"${folder}\", ${truth}},\n")
        string(APPEND sh_programs " ${first}")
        string(APPEND sh_lines "suite_folder_${first}=${folder}\n")
    elseif(kind STREQUAL "status")
        string(REGEX MATCH "^([^ ]+) +(.*)$" matched "${rest}")
        string(APPEND hpp_statuses "    {${first}, \"${CMAKE_MATCH_1}\", \"${CMAKE_MATCH_2}\"},\n")
        string(APPEND hpp_codes "constexpr int ${CMAKE_MATCH_1} = ${first};\n")
        string(APPEND sh_lines "status_${CMAKE_MATCH_1}=${first}\n")
    elseif(kind STREQUAL "variable")
        string(REGEX REPLACE "^SYNCHRO_" "" short "${first}")
        string(TOLOWER "${short}" short)
        string(APPEND hpp_variables "constexpr const char *${short} = \"${first}\";\n")
        string(APPEND sh_environment " ${first}")
        string(APPEND hpp_environment "    \"${first}\",\n")
    elseif(kind STREQUAL "setting")
        string(REGEX REPLACE "^SYNCHRO_" "" short "${first}")
        string(TOLOWER "${short}" short)
        string(APPEND hpp_settings "constexpr const char *${short} = \"${first}\";\n")
        string(APPEND sh_environment " ${first}")
        string(APPEND hpp_environment "    \"${first}\",\n")
    elseif(kind STREQUAL "number")
        string(APPEND hpp_numbers "constexpr int ${first} = ${rest};\n")
    elseif(kind STREQUAL "record")
        string(APPEND hpp_records "constexpr const char *${first} = \"${first}\";\n")
    else()
        message(FATAL_ERROR "suite.txt: a line of no known kind: ${line}")
    endif()
endforeach()
string(STRIP "${sh_programs}" sh_programs)
string(STRIP "${sh_threaded}" sh_threaded)
string(STRIP "${sh_environment}" sh_environment)

file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/suite.hpp CONTENT [==[
// The suite as suite.txt describes it, written by the build: do not edit.
#pragma once

namespace suite {

struct Program {
    const char *name;
    const char *folder;  // its source is FOLDER/NAME.cpp
    bool threaded;       // it runs under the scheduler too
};
inline constexpr Program programs[] = {
@hpp_programs@};

struct Status {
    int code;
    const char *name;
    const char *words;
};
inline constexpr Status statuses[] = {
@hpp_statuses@};

// Each status by its name.
namespace status {
@hpp_codes@}  // namespace status

// The environment a scheduled run reads.
namespace variable {
@hpp_variables@}  // namespace variable

// The environment the tools, the engine and the tests read for themselves.
namespace setting {
@hpp_settings@}  // namespace setting

// Every name of the environment above.
inline constexpr const char *environment[] = {
@hpp_environment@};

// The numbers the scheduler and the tools agree on.
namespace number {
@hpp_numbers@}  // namespace number

// The keys of the record a run leaves.
namespace record {
@hpp_records@}  // namespace record

}  // namespace suite
]==] @ONLY)

file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/suite.sh CONTENT [==[
# The suite as suite.txt describes it, written by the build: do not edit.
suite_programs="@sh_programs@"
suite_threaded="@sh_threaded@"
# Every SYNCHRO_ name of the environment: the scheduler's and the tools' own.
suite_environment="@sh_environment@"
@sh_lines@]==] @ONLY)
