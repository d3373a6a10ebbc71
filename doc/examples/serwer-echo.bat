@echo off
rem serwer-echo as an echo peer on 127.0.0.1 for a test, from a console, a .bat or a
rem scheduled task: serwer-echo.bat [PORT], 7777 without one. A client that sends and takes
rem nothing for 60 s is closed. The log is serwer-echo.log beside this file, wherever it is
rem started from; serwer-echo.exe is beside this file or in the folder above. (README.txt
rem says the same in Polish.)
setlocal
set "port=%~1"
if "%port%"=="" set "port=7777"
set "program=%~dp0serwer-echo.exe"
if not exist "%program%" set "program=%~dp0..\serwer-echo.exe"
"%program%" --port "%port%" --listen 127.0.0.1 --idle-timeout 60 > "%~dp0serwer-echo.log"
