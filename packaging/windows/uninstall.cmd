@echo off
rem Removes the identity agent's Windows service "velkorn-service" from this PC. Run from an
rem administrator's command prompt:
rem
rem   uninstall.cmd                 stops and deletes the service, removes the program folder
rem   uninstall.cmd --remove-data   also removes the data folder (keys, databases, logs): the
rem                                 device must then be enrolled again
rem
rem The service account velkornaccount is left in place. Environment: ORBIX_INSTALL_DIR and
rem ORBIX_PROGRAMDATA name the folders when they were moved at installation.
setlocal EnableExtensions
set "SERVICE=velkorn-service"
if defined ORBIX_INSTALL_DIR (set "TARGET=%ORBIX_INSTALL_DIR%") else (set "TARGET=%ProgramFiles%\Brennock\OrbixIdentityAgent")
if defined ORBIX_PROGRAMDATA (set "DATA=%ORBIX_PROGRAMDATA%\Brennock\OrbixIdentityAgent") else (set "DATA=%ProgramData%\Brennock\OrbixIdentityAgent")
set "REMOVE_DATA=0"
if "%~1"=="--remove-data" (
  set "REMOVE_DATA=1"
) else if not "%~1"=="" (
  echo usage: uninstall.cmd [--remove-data] 1>&2
  exit /b 64
)

echo [1/3] stop and delete the service %SERVICE%
sc.exe query "%SERVICE%" >nul 2>&1
if errorlevel 1 (
  echo       no service %SERVICE%
) else (
  net stop "%SERVICE%" >nul 2>&1
  sc.exe delete "%SERVICE%" >nul
  if errorlevel 1 (echo uninstall: deleting the service failed 1>&2 & exit /b 1)
  echo       deleted
)

echo [2/3] remove the programs in %TARGET%
if exist "%TARGET%" (
  rmdir /s /q "%TARGET%"
  if exist "%TARGET%" (echo uninstall: %TARGET% could not be removed 1>&2 & exit /b 1)
  echo       removed
) else (
  echo       nothing there
)

echo [3/3] the data folder %DATA%
if "%REMOVE_DATA%"=="1" (
  if exist "%DATA%" rmdir /s /q "%DATA%"
  if exist "%DATA%" (echo uninstall: %DATA% could not be removed 1>&2 & exit /b 1)
  echo       removed
) else (
  echo       kept ^(uninstall.cmd --remove-data removes it^)
)
exit /b 0
