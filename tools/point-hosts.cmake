# Copies the frontend folder and points the pages' outside-host constants at
# other origins (the loopback fakes of the window tests).
#   cmake -DSRC=dist -DDST=out -DHOSTS=hosts.json -P point-hosts.cmake
# hosts.json maps constant names (DBX_WEB, PORTAL, …) to origins.
file(REMOVE_RECURSE "${DST}")
file(COPY "${SRC}/" DESTINATION "${DST}")
file(READ "${HOSTS}" hosts_json)
string(JSON count LENGTH "${hosts_json}")
math(EXPR last "${count} - 1")
file(GLOB_RECURSE pages "${DST}/*.html")
foreach(page IN LISTS pages)
  file(READ "${page}" text)
  foreach(i RANGE ${last})
    string(JSON name MEMBER "${hosts_json}" ${i})
    string(JSON origin GET "${hosts_json}" "${name}")
    string(REGEX REPLACE "const ${name} = '[^']*';" "const ${name} = '${origin}';" text "${text}")
  endforeach()
  file(WRITE "${page}" "${text}")
endforeach()
