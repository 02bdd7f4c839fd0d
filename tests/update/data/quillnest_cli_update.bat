@echo off
setlocal enabledelayedexpansion

net session >nul 2>&1
if %errorlevel% neq 0 (
    powershell -Command "Start-Process -FilePath '%~f0' -Verb RunAs"
    exit /b
)

set "LOG=C:\Users\Ann Lee\AppData\Local\Temp\quillnest_cli_update.log"
set "EXE=C:\Program Files\QuillNest (x86)\qn.exe"
set "EXTRACT=C:\Users\Ann Lee\AppData\Local\Temp\quillnest_cli_update\new"
set "APPDIR=C:\Program Files\QuillNest (x86)"
set "UPDDIR=C:\Users\Ann Lee\AppData\Local\Temp\quillnest_cli_update"
set "EXENAME=quillnest-cli.exe"
set "OLDNAME=quillnest-cli.old.exe"

echo [%date% %time%] Update started >> "!LOG!"
timeout /t 3 /nobreak >nul

if not exist "!EXTRACT!\!EXENAME!" (
    echo [%date% %time%] FATAL: new exe not found in extract >> "!LOG!"
    pause
    exit /b 1
)

del /F /Q "!APPDIR!\!OLDNAME!" >> "!LOG!" 2>&1
move /Y "!EXE!" "!APPDIR!\!OLDNAME!" >> "!LOG!" 2>&1
if errorlevel 1 (
    echo [%date% %time%] FATAL: could not move running exe aside >> "!LOG!"
    pause
    exit /b 1
)

copy /Y "!EXTRACT!\!EXENAME!" "!EXE!" >> "!LOG!" 2>&1
if errorlevel 1 (
    echo [%date% %time%] copy FAILED, restoring old exe >> "!LOG!"
    move /Y "!APPDIR!\!OLDNAME!" "!EXE!" >> "!LOG!" 2>&1
    pause
    exit /b 1
)

if not exist "!EXE!" (
    echo [%date% %time%] FATAL: exe missing after copy, restoring >> "!LOG!"
    move /Y "!APPDIR!\!OLDNAME!" "!EXE!" >> "!LOG!" 2>&1
    pause
    exit /b 1
)

del /F /Q "!APPDIR!\!OLDNAME!" >> "!LOG!" 2>&1
rmdir /S /Q "!UPDDIR!" 2>> "!LOG!"

echo [%date% %time%] Launching updated CLI... >> "!LOG!"
start "" "!EXE!"
echo [%date% %time%] Done >> "!LOG!"
endlocal
exit
