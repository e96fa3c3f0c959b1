# Installs the front end's npm packages from the committed lock file, unless they were
# installed from this very lock file already (node_modules/.installed-lock, which
# scripts/install-deps.sh keeps as well).
#   cmake -DNPM=<npm> -DDIR=<frontend folder> -P npm_install.cmake
#
# `npm ci` begins by removing node_modules. Every build tree of the checkout shares that
# folder, and a tree's first build runs this step whether or not the packages are in
# place, so running `npm ci` each time would take playwright-core and Vite away from
# under the page tests and page builds of another tree at work meanwhile. Installers of
# several trees take turns through a lock, and the one that comes second finds the
# packages in place.
set(lock "${DIR}/package-lock.json")
set(installed "${DIR}/node_modules/.installed-lock")
# What the build rule names as this step's output: npm writes it at each install.
set(stamp "${DIR}/node_modules/.package-lock.json")

file(LOCK "${DIR}/.npm-install.lock" GUARD PROCESS TIMEOUT 1800 RESULT_VARIABLE locked)
if(NOT locked EQUAL 0)
  message(FATAL_ERROR "npm install: cannot take ${DIR}/.npm-install.lock: ${locked}")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${lock}" "${installed}" RESULT_VARIABLE differs
                OUTPUT_QUIET ERROR_QUIET)
if(differs EQUAL 0 AND EXISTS "${stamp}")
  # In place already. The output must still be newer than what the rule reads (a
  # checkout can touch package.json without changing it, and this script is read
  # too), or every build would run this step and the page build after it again.
  foreach(input "${lock}" "${DIR}/package.json" "${CMAKE_CURRENT_LIST_FILE}")
    if("${input}" IS_NEWER_THAN "${stamp}")
      file(TOUCH_NOCREATE "${stamp}")
      break()
    endif()
  endforeach()
  return()
endif()

execute_process(COMMAND "${NPM}" ci --prefer-offline --no-audit --no-fund --loglevel=error
                WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE failed)
if(NOT failed EQUAL 0)
  message(FATAL_ERROR "npm ci in ${DIR} failed (${failed})")
endif()
file(COPY_FILE "${lock}" "${installed}")
