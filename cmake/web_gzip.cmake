# Beside each text of the browser interface in WEB (the page, its scripts and
# styles), its gzip copy <file>.gz, which the server sends to browsers that
# take gzip: under a third of the bytes. The icon is compressed already.
# cmake -DWEB=<folder> -P cmake/web_gzip.cmake
if(NOT IS_DIRECTORY "${WEB}")
  message(FATAL_ERROR "web_gzip.cmake: no interface folder ${WEB}")
endif()
file(GLOB old "${WEB}/*.gz")
if(old)
  file(REMOVE ${old})
endif()
file(GLOB texts "${WEB}/*.html" "${WEB}/*.js" "${WEB}/*.css")
foreach(f ${texts})
  file(ARCHIVE_CREATE OUTPUT ${f}.gz PATHS ${f} FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
endforeach()
