; The Windows installer of Orlenza: a per-user installation without administrator rights into
; %LOCALAPPDATA%\Programs\Orlenza, a Start-menu entry, start with Windows as an option, and an
; uninstaller that removes exactly the files it installed (never the agent home, the documents
; or the log). scripts/package-windows passes VERSION, OUTFILE, ICON (the program's icon, drawn
; at build time) and the two generated lists FILES (install) and UNFILES (uninstall) of the
; staged tree.
; A 64-bit installer for the 64-bit program: it runs where the program can (and under a Wine
; without 32-bit support).
Target amd64-unicode
!include "MUI2.nsh"
!include "LogicLib.nsh"

!define APP "Orlenza"
!define EXE "bin\orlenza.exe"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The value the program's own autostart switch reads and writes (platform/windows/autostart).
!define RUN_VALUE "Zentadok Studio"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Orlenza"
; The running program's single-instance mutex and the event that asks it to quit
; (platform/windows/single_instance).
!define INSTANCE_MUTEX "Zentadok_Studio_SingleInstance_Mutex"
!define QUIT_EVENT "Zentadok_Studio_Quit_Event"
!define SYNCHRONIZE 0x00100000
!define EVENT_MODIFY_STATE 0x0002
; How long a running program is given to end: 150 rounds of 200 ms.
!define QUIT_ROUNDS 150

Name "${APP}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Orlenza"
SetCompressor /SOLID lzma
BrandingText "${APP} ${VERSION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Czech"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_CZECH} "ProductName" "${APP}"
VIAddVersionKey /LANG=${LANG_CZECH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_CZECH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_CZECH} "FileDescription" "Instalace programu ${APP}"
VIAddVersionKey /LANG=${LANG_CZECH} "LegalCopyright" "Zentadok"

; Asks a running Orlenza to quit, as its own quit item would (it finishes its work, stops the
; engine and writes its last log line), and waits until it has ended: its instance mutex gone and
; its program file no longer in use. The request is sent again each round, so a program that was
; still starting hears it too. Never stops a process by its name. When it does not end in time,
; nothing is replaced or removed.
!macro STOP_RUNNING_PROGRAM UN WHAT
Function ${UN}StopRunningProgram
  StrCpy $R0 0
  wait:
    System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE}, i 0, w "${INSTANCE_MUTEX}") p .R1'
    IntCmp $R1 0 ended
    System::Call 'kernel32::CloseHandle(p R1)'
    System::Call 'kernel32::OpenEventW(i ${EVENT_MODIFY_STATE}, i 0, w "${QUIT_EVENT}") p .R1'
    IntCmp $R1 0 next
    System::Call 'kernel32::SetEvent(p R1)'
    System::Call 'kernel32::CloseHandle(p R1)'
    Goto next
  ended:
    ; The mutex goes a moment before the process: a running program file cannot be opened for
    ; writing.
    IfFileExists "$INSTDIR\${EXE}" 0 done
    ClearErrors
    FileOpen $R1 "$INSTDIR\${EXE}" a
    IfErrors next
    FileClose $R1
    Goto done
  next:
    IntOp $R0 $R0 + 1
    IntCmp $R0 ${QUIT_ROUNDS} timeout 0 timeout
    Sleep 200
    Goto wait
  timeout:
    MessageBox MB_OK|MB_ICONSTOP "Orlenza stále běží a nepodařilo se ji ukončit. Ukončete ji v oznamovací oblasti (Ukončit) a spusťte ${WHAT} znovu." /SD IDOK
    SetErrorLevel 2
    Quit
  done:
FunctionEnd
!macroend
!insertmacro STOP_RUNNING_PROGRAM "" "instalaci"
!insertmacro STOP_RUNNING_PROGRAM "un." "odinstalaci"

Section "!${APP}" SecProgram
  SectionIn RO
  ; Only when an installed program is to be replaced.
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    Call StopRunningProgram
  ${EndIf}
  !include "${FILES}"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Off unless chosen; /AUTOSTART selects it for a silent installation.
Section /o "Spouštět s Windows" SecAutostart
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${EXE}"'
SectionEnd

!include "FileFunc.nsh"
Function .onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/AUTOSTART" $1
  IfErrors +2
  SectionSetFlags ${SecAutostart} ${SF_SELECTED}
FunctionEnd

LangString DESC_Program ${LANG_CZECH} "Program ${APP} s místním serverem a uživatelským rozhraním."
LangString DESC_Autostart ${LANG_CZECH} "Orlenza se spustí po přihlášení do Windows."
!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} $(DESC_Program)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecAutostart} $(DESC_Autostart)
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Section "Uninstall"
  Call un.StopRunningProgram
  !include "${UNFILES}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APP}.lnk"
  ; Only our own entry, and only while it names this installation.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  StrCmp $0 '"$INSTDIR\${EXE}"' 0 +2
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
