# Writes OUT, a header that holds each of FILES as a string constant named
# after the file (page.html becomes page_html), for a program to write out
# whole. Run by the build whenever one of FILES changes.
set(text "// Made by the build from the files of engine/page/: do not edit.\n#pragma once\n\nnamespace page::assets {\n")
foreach(file IN LISTS FILES)
    file(READ ${file} content)
    string(FIND "${content}" ")synchro_page\"" clash)
    if(NOT clash EQUAL -1)
        message(FATAL_ERROR "${file} holds the end of the string it is put in")
    endif()
    get_filename_component(name ${file} NAME)
    string(MAKE_C_IDENTIFIER ${name} name)
    string(APPEND text "inline constexpr const char ${name}[] = R\"synchro_page(${content})synchro_page\";\n")
endforeach()
string(APPEND text "\n}  // namespace page::assets\n")
file(WRITE ${OUT}.new "${text}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
