@echo off
rem Installs the identity agent as the Windows service "velkorn-service" on this PC.
rem Run from an administrator's command prompt, in the folder that holds orbix-agent.exe and
rem orbix-enroll.exe (orbix-credclient.exe and orbix-status.exe too, when present):
rem
rem   install.cmd --tenant TENANT --domain HOST[:PORT] [other orbix-enroll options]
rem
rem 1. stops the service when an earlier installation runs it;
rem 2. copies the programs to %ProgramFiles%\Brennock\OrbixIdentityAgent;
rem 3. enrols the device with orbix-enroll.exe and the options given (the data folder
rem    %ProgramData%\Brennock\OrbixIdentityAgent, the service account velkornaccount, and the
rem    device's registration record); an enrolment already there is kept;
rem 4. registers the service (automatic start, LocalSystem) with its display name and
rem    description, and starts it.
rem Environment: ORBIX_INSTALL_DIR moves the program folder; ORBIX_NO_START=1 registers the
rem service without starting it.
setlocal EnableExtensions
set "SERVICE=velkorn-service"
set "DISPLAY_NAME=Brennock Orbix Identity Agent Service"
set "SOURCE=%~dp0"
if defined ORBIX_INSTALL_DIR (set "TARGET=%ORBIX_INSTALL_DIR%") else (set "TARGET=%ProgramFiles%\Brennock\OrbixIdentityAgent")

if "%~1"=="" (
  echo usage: install.cmd --tenant TENANT --domain HOST[:PORT] [other orbix-enroll options] 1>&2
  exit /b 64
)
for %%f in (orbix-agent.exe orbix-enroll.exe) do (
  if not exist "%SOURCE%%%f" (
    echo install: %%f is missing next to this script ^(%SOURCE%^) 1>&2
    exit /b 1
  )
)

echo [1/4] stop an earlier installation
sc.exe query "%SERVICE%" >nul 2>&1
if errorlevel 1 (
  echo       no service %SERVICE% yet
) else (
  net stop "%SERVICE%" >nul 2>&1
  echo       service %SERVICE% stopped
)

echo [2/4] copy the programs to %TARGET%
if not exist "%TARGET%\" mkdir "%TARGET%"
if not exist "%TARGET%\" (echo install: cannot create %TARGET% 1>&2 & exit /b 1)
for %%f in (orbix-agent.exe orbix-enroll.exe orbix-credclient.exe orbix-status.exe) do (
  if exist "%SOURCE%%%f" (
    copy /y "%SOURCE%%%f" "%TARGET%\%%f" >nul
    if not exist "%TARGET%\%%f" (echo install: copying %%f failed 1>&2 & exit /b 1)
    echo       %%f
  )
)

echo [3/4] enrol this device
"%TARGET%\orbix-enroll.exe" %*
set "RC=%ERRORLEVEL%"
if "%RC%"=="2" (
  echo       kept the enrolment already there
) else if not "%RC%"=="0" (
  echo install: orbix-enroll.exe failed with exit code %RC% 1>&2
  exit /b 1
)

echo [4/4] register the service %SERVICE%
sc.exe query "%SERVICE%" >nul 2>&1
if errorlevel 1 goto create
sc.exe config "%SERVICE%" binPath= "\"%TARGET%\orbix-agent.exe\"" start= auto obj= LocalSystem DisplayName= "%DISPLAY_NAME%" >nul 2>&1
if not errorlevel 1 (
  echo       updated the existing registration
  goto describe
)
rem An sc.exe without "config" (Wine's): the registration is made anew.
sc.exe delete "%SERVICE%" >nul
if errorlevel 1 (echo install: replacing the registration failed 1>&2 & exit /b 1)
echo       replaced the existing registration
:create
sc.exe create "%SERVICE%" binPath= "\"%TARGET%\orbix-agent.exe\"" start= auto obj= LocalSystem DisplayName= "%DISPLAY_NAME%" >nul
if errorlevel 1 (echo install: registering the service failed 1>&2 & exit /b 1)
:describe
sc.exe description "%SERVICE%" "%DISPLAY_NAME%" >nul
if errorlevel 1 (echo install: setting the description failed 1>&2 & exit /b 1)
if "%ORBIX_NO_START%"=="1" (
  echo       registered; not started ^(ORBIX_NO_START=1^)
  exit /b 0
)
sc.exe start "%SERVICE%" >nul
if errorlevel 1 (echo install: starting the service failed 1>&2 & exit /b 1)
echo       registered and started
exit /b 0
