# Run by cpack after it has written the packages: see reproducible.sh.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    execute_process(
        COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/reproducible.sh" "${package}" "$ENV{SOURCE_DATE_EPOCH}"
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "could not make ${package} reproducible")
    endif()
endforeach()
