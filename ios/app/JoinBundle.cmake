# cmake -DOUTPUT=file -DPARTS="a.js;b.js" -P JoinBundle.cmake
set(bundle "")
foreach(part IN LISTS PARTS)
  file(READ ${part} text)
  get_filename_component(name ${part} NAME)
  string(APPEND bundle "// ---- ${name} ----\n${text}\n")
endforeach()
file(WRITE ${OUTPUT}.part "${bundle}")
file(RENAME ${OUTPUT}.part ${OUTPUT})
