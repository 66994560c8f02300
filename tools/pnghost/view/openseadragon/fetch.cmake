# OpenSeadragon, the page's image view, from the npm registry at the version package-lock.json
# pins (npm ci checks its integrity), fetched at configure time into the build tree and built
# into pnghost-view with the page: nothing is fetched at run time. Sets OPENSEADRAGON_ASSETS
# (the script, its button images and its licence as the page serves them).
# -DOPENSEADRAGON_DIR=PATH takes an unpacked openseadragon package instead (for a tree built
# without the registry); its version must be the pinned one.
set(OPENSEADRAGON_VERSION 5.0.1)
set(OPENSEADRAGON_DIR "" CACHE PATH
    "An unpacked openseadragon ${OPENSEADRAGON_VERSION} package to build into the viewer instead of fetching it with npm")
set(lock ${CMAKE_CURRENT_LIST_DIR}/package-lock.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/package.json ${lock})

set(osd ${OPENSEADRAGON_DIR})
if(NOT osd)
  set(npmDir ${PROJECT_BINARY_DIR}/openseadragon)
  set(osd ${npmDir}/node_modules/openseadragon)
  file(SHA256 ${lock} lockHash)
  set(stamp ${npmDir}/fetched-with-lock)
  set(fetched "")
  if(EXISTS ${stamp})
    file(READ ${stamp} fetched)
  endif()
  if(NOT fetched STREQUAL lockHash OR NOT EXISTS ${osd}/package.json)
    find_program(NPM_EXECUTABLE npm)
    if(NOT NPM_EXECUTABLE)
      message(FATAL_ERROR "pnghost-view's page needs OpenSeadragon ${OPENSEADRAGON_VERSION} from "
              "the npm registry, and npm is not installed: run scripts/setup.sh (it installs "
              "npm), or configure with -DOPENSEADRAGON_DIR=PATH of an unpacked openseadragon "
              "${OPENSEADRAGON_VERSION} package.")
    endif()
    message(STATUS "Fetching OpenSeadragon ${OPENSEADRAGON_VERSION} with npm ci")
    file(MAKE_DIRECTORY ${npmDir})
    file(COPY ${CMAKE_CURRENT_LIST_DIR}/package.json ${lock} DESTINATION ${npmDir})
    execute_process(COMMAND ${NPM_EXECUTABLE} ci --ignore-scripts --no-audit --no-fund
                            --prefer-offline --loglevel=error
                    WORKING_DIRECTORY ${npmDir} RESULT_VARIABLE npmResult
                    OUTPUT_VARIABLE npmOutput ERROR_VARIABLE npmOutput)
    if(NOT npmResult EQUAL 0)
      message(FATAL_ERROR "pnghost-view's page needs OpenSeadragon ${OPENSEADRAGON_VERSION}, and "
              "npm ci in ${npmDir} could not fetch it (${npmResult}):\n${npmOutput}\n"
              "The npm registry must be reachable at configure time (or its package in npm's "
              "cache); else configure with -DOPENSEADRAGON_DIR=PATH of an unpacked "
              "openseadragon ${OPENSEADRAGON_VERSION} package.")
    endif()
    file(WRITE ${stamp} ${lockHash})
  endif()
endif()

if(NOT EXISTS ${osd}/package.json)
  message(FATAL_ERROR "${osd} is not an unpacked openseadragon package (no package.json)")
endif()
file(READ ${osd}/package.json osdPackage)
string(JSON osdVersion ERROR_VARIABLE osdError GET "${osdPackage}" version)
if(NOT osdVersion STREQUAL OPENSEADRAGON_VERSION)
  message(FATAL_ERROR "${osd} holds openseadragon ${osdVersion}; the viewer's page is made "
          "for ${OPENSEADRAGON_VERSION} (tools/pnghost/view/openseadragon/package-lock.json)")
endif()
# Served as /static/NAME, names of lower-case letters, digits, - and _ before one dot: the
# minified script as openseadragon.js.
set(gen ${PROJECT_BINARY_DIR}/generated)
configure_file(${osd}/build/openseadragon/openseadragon.min.js ${gen}/openseadragon.js COPYONLY)
configure_file(${osd}/LICENSE.txt ${gen}/openseadragon-license.txt COPYONLY)
file(GLOB osdImages ${osd}/build/openseadragon/images/*.png)
set(OPENSEADRAGON_ASSETS ${gen}/openseadragon.js ${osdImages} ${gen}/openseadragon-license.txt)
