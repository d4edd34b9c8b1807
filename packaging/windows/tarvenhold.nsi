; The Windows installer: one per-machine setup program that puts Tarvenhold.exe
; and tarvenhold-agent.exe into Program Files\Tarvenhold, adds a Start-menu
; shortcut and an "Apps & features" entry, has the agent install and start its
; service, and starts the app as the signed-in user.
;
; makensis -DVERSION=0.2.1 -DAPP=... -DAGENT=... -DICON=... -DOUTFILE=... -DSIZE_KB=... tarvenhold.nsi

!macro Require NAME
  !ifndef ${NAME}
    !error "${NAME} must be defined (-D${NAME}=...)"
  !endif
!macroend
!insertmacro Require VERSION
!insertmacro Require APP
!insertmacro Require AGENT
!insertmacro Require ICON
!insertmacro Require OUTFILE
!insertmacro Require SIZE_KB

; Authenticode for the uninstaller: makensis writes it during the build and
; runs SIGN (scripts/package's signing command) on it before packing it in;
; the build stops if signing fails. Without SIGN it stays unsigned.
!ifdef SIGN
  !uninstfinalize '"${SIGN}" "%1" "Tarvenhold uninstaller"' = 0
!endif

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!define PRODUCT "Tarvenhold"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarvenhold"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The desktop app's launch-at-login value in the Run key, and its Startup
; switch (Task Manager's) of the same name.
!define RUN_VALUE "tarvenhold"
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
; The app's single-instance window (message-only), found by class and name;
; the registered message "<name>.quit" makes the app quit as its tray menu does.
!define HANDOVER_CLASS "TarvenholdHandOver"
!define APP_ID "com.vemora.tarvenhold"
!define WEBVIEW2_CLIENT "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_PAGE "https://go.microsoft.com/fwlink/p/?LinkId=2124703"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
RequestExecutionLevel admin
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "LegalCopyright" "The Tarvenhold developers"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"
!include "FileFunc.nsh"
!include "TextFunc.nsh"

Var WebView2Missing
Var Problem
Var FinishTitle
Var FinishText
Var UnTitle
Var UnText

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
ShowUninstDetails show

!define MUI_WELCOMEPAGE_TEXT "Setup will install ${PRODUCT} ${VERSION} on this computer, with the background service that keeps it connected to its businesses.$\r$\n$\r$\nIf ${PRODUCT} is open, for you or for another user of this computer, Setup closes it. Your businesses stay joined.$\r$\n$\r$\n$_CLICK"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
; What the finish page says depends on what happened: see FinishWords.
!define MUI_FINISHPAGE_TITLE "$FinishTitle"
!define MUI_FINISHPAGE_TITLE_3LINES
!define MUI_FINISHPAGE_TEXT "$FinishText"
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartApp
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishShow
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "${PRODUCT} will be removed. This computer leaves every business it has joined and its memberships are deleted; joining again takes a new device code. Backup archives stay."
!insertmacro MUI_UNPAGE_CONFIRM
; What the uninstall page's header says at the end: see the Uninstall section.
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "$UnTitle"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "$UnText"
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Runs the agent with ARGS through cmd with nothing on standard input, so
; that a failure never waits for Enter. Its output goes to the details a line
; at a time, through a file, so that the last line (the agent's error, which
; the details cut off) can be shown whole: $0 is the exit code, $1 that line
; without the program's name in front.
!macro RunAgent ARGS
  InitPluginsDir
  nsExec::Exec '"$SYSDIR\cmd.exe" /c ""$INSTDIR\tarvenhold-agent.exe" ${ARGS} <nul >"$PLUGINSDIR\agent.txt" 2>&1"'
  Pop $0
  StrCpy $1 ""
  ClearErrors
  FileOpen $3 "$PLUGINSDIR\agent.txt" r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileRead $3 $2
      ${If} ${Errors}
        ${ExitDo}
      ${EndIf}
      ${TrimNewLines} $2 $2
      ${If} $2 != ""
        DetailPrint "$2"
        StrCpy $1 "$2"
      ${EndIf}
    ${Loop}
    FileClose $3
  ${EndIf}
  Delete "$PLUGINSDIR\agent.txt"
  StrCpy $2 $1 12
  ${If} $2 == "Tarvenhold: "
    StrCpy $1 $1 "" 12
  ${EndIf}
!macroend

!macro RequireAdmin
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${PRODUCT} needs 64-bit Windows." /SD IDOK
    SetErrorLevel 1
    Quit
  ${EndIf}
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_ICONSTOP "${PRODUCT} needs an administrator to install or remove it." /SD IDOK
    SetErrorLevel 740
    Quit
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
!macroend

; Ends every running copy of the app, whose files are about to change: the
; copies on this desktop are asked to quit and get 5 s to do it in order;
; whatever still runs then (another user's copy too) is ended by force.
!macro EndApp
  System::Call 'user32::RegisterWindowMessageW(w "${APP_ID}.quit") i .r1'
  StrCpy $2 0
  ${Do}
    System::Call 'user32::FindWindowExW(p -3, p r2, w "${HANDOVER_CLASS}", w "${APP_ID}") p .r2'
    ${If} $2 == 0
      ${ExitDo}
    ${EndIf}
    System::Call 'user32::PostMessageW(p r2, i r1, p 0, p 0)'
  ${Loop}
  ${For} $3 1 50
    System::Call 'user32::FindWindowExW(p -3, p 0, w "${HANDOVER_CLASS}", w "${APP_ID}") p .r2'
    ${If} $2 == 0
      ${Break}
    ${EndIf}
    Sleep 100
  ${Next}
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM Tarvenhold.exe'
  Pop $0
!macroend

Function .onInit
  !insertmacro RequireAdmin
  ; The service runs the agent with the system's rights, so the programs go
  ; only where no one but an administrator can change them: under Program
  ; Files (a folder elsewhere, such as C:\Apps, lets every user write).
  ; (Windows' own GetFullPathNameW: it resolves ".." in a folder that doesn't
  ; exist yet, where NSIS's instruction gives nothing.)
  System::Call 'kernel32::GetFullPathNameW(w "$INSTDIR", i ${NSIS_MAX_STRLEN}, w .r0, p 0) i .r3'
  StrLen $1 "$PROGRAMFILES64\"
  StrCpy $2 "$0" $1
  ${If} $2 != "$PROGRAMFILES64\"
  ${OrIf} $0 == "$PROGRAMFILES64\"
    MessageBox MB_ICONSTOP "${PRODUCT} installs only into a folder under $PROGRAMFILES64. Its background service runs with the system's rights, and only there can no one but an administrator change its programs." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  ; The window is a WebView2 web view: the runtime registers its version
  ; per machine (under the 32-bit view) or per user.
  StrCpy $WebView2Missing 0
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    StrCpy $WebView2Missing 1
  ${EndIf}
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  !insertmacro EndApp
  ; Running programs can't be overwritten but can be renamed: the service
  ; keeps running from the old file until the agent's install replaces it.
  Delete "$INSTDIR\tarvenhold-agent.exe.old"
  Delete "$INSTDIR\Tarvenhold.exe.old"
  ${If} ${FileExists} "$INSTDIR\tarvenhold-agent.exe"
    Rename "$INSTDIR\tarvenhold-agent.exe" "$INSTDIR\tarvenhold-agent.exe.old"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\Tarvenhold.exe"
    Rename "$INSTDIR\Tarvenhold.exe" "$INSTDIR\Tarvenhold.exe.old"
  ${EndIf}
  File "/oname=Tarvenhold.exe" "${APP}"
  File "/oname=tarvenhold-agent.exe" "${AGENT}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\Tarvenhold.exe" "" "$INSTDIR\Tarvenhold.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Tarvenhold.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  ; Run in place (_?=), so that whoever starts it gets its exit code: see un.onInit.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" _?=$INSTDIR'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}

  ; The agent stops a running service, registers it afresh for this file and
  ; starts it; memberships and the data folder stay as they are.
  DetailPrint "Starting the background service"
  !insertmacro RunAgent install
  StrCpy $Problem ""
  ${If} $0 != 0
    StrCpy $Problem "The background service could not be started."
    DetailPrint "$Problem"
    ${If} $1 != ""
      StrCpy $1 "$1$\r$\n$\r$\n"
    ${EndIf}
    MessageBox MB_ICONEXCLAMATION "$Problem$\r$\n$\r$\n$1Start ${PRODUCT}: it offers to start the service again. If that fails too, restart the computer and run Setup again." /SD IDOK
    SetErrorLevel 3
  ${EndIf}
  Delete "$INSTDIR\tarvenhold-agent.exe.old"
  Call FinishWords

  ${If} $WebView2Missing == 1
    DetailPrint "The WebView2 Runtime is missing; the window needs it."
    MessageBox MB_YESNO|MB_ICONINFORMATION "${PRODUCT}'s window needs the Microsoft Edge WebView2 Runtime, which is missing on this computer. The background service works without it.$\r$\n$\r$\nGet the runtime from ${WEBVIEW2_PAGE} (Microsoft's $\"Evergreen$\" WebView2 Runtime) and then start ${PRODUCT} from the Start menu.$\r$\n$\r$\nOpen that page now?" /SD IDNO IDNO +2
    ExecShell "open" "${WEBVIEW2_PAGE}"
  ${EndIf}
SectionEnd

; The finish page's title and text, from what the install found.
Function FinishWords
  ${If} $Problem != ""
    StrCpy $FinishTitle "${PRODUCT} is installed, but its background service did not start"
    ${If} $WebView2Missing == 1
      StrCpy $FinishText "This computer is not connected to its businesses. Restart the computer and run Setup again.$\r$\n$\r$\nThe window also needs the Microsoft Edge WebView2 Runtime: get it from ${WEBVIEW2_PAGE}"
    ${Else}
      StrCpy $FinishText "This computer is not connected to its businesses. Start ${PRODUCT}: it offers to start the service again. If that fails too, restart the computer and run Setup again."
    ${EndIf}
  ${ElseIf} $WebView2Missing == 1
    StrCpy $FinishTitle "${PRODUCT} is installed, but its window needs the WebView2 Runtime"
    StrCpy $FinishText "The background service runs and keeps this computer connected. Get the Microsoft Edge WebView2 Runtime from ${WEBVIEW2_PAGE}, then start ${PRODUCT} from the Start menu."
  ${Else}
    StrCpy $FinishTitle "${PRODUCT} is installed and its background service is running"
    StrCpy $FinishText "This computer stays connected to its businesses, even before anyone signs in."
  ${EndIf}
FunctionEnd

; Without the WebView2 runtime the window can't open: no start is offered.
Function FinishShow
  ${If} $WebView2Missing == 1
    SendMessage $mui.FinishPage.Run ${BM_SETCHECK} ${BST_UNCHECKED} 0
    ShowWindow $mui.FinishPage.Run ${SW_HIDE}
  ${EndIf}
FunctionEnd

; The installer runs as an administrator; the app is started through Explorer
; so that it runs as the signed-in user.
Function StartApp
  ${If} $WebView2Missing == 0
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\Tarvenhold.exe"'
  ${EndIf}
FunctionEnd

; The uninstaller can't delete its own file while it runs, so NSIS runs a
; copy of it and returns at once, losing the copy's result. Started in place
; (with _?=, as the uninstall entry does) it makes that copy itself, waits
; for it and ends with its exit code; once the copy has removed Tarvenhold, a
; last start of the copy ("/CLEANUP") waits for this one to end and deletes
; uninstall.exe and the folder. The copy itself goes at the next restart.
Function un.onInit
  !insertmacro RequireAdmin
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/CLEANUP" $R1
  ${IfNot} ${Errors}
    ${For} $R2 1 300
      Delete "$INSTDIR\uninstall.exe"
      ${IfNot} ${FileExists} "$INSTDIR\uninstall.exe"
        ${Break}
      ${EndIf}
      Sleep 100
    ${Next}
    RMDir "$INSTDIR"
    Delete /REBOOTOK "$EXEPATH"
    SetErrorLevel 0
    Quit
  ${EndIf}
  ${If} $EXEDIR == $INSTDIR
    GetTempFileName $R1
    Delete "$R1"
    StrCpy $R1 "$R1.exe"
    ClearErrors
    CopyFiles /SILENT "$EXEPATH" "$R1"
    ${If} ${Errors}
      MessageBox MB_ICONSTOP "The uninstaller could not copy itself to $TEMP." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    StrCpy $R2 "_?=$INSTDIR"
    ${If} ${Silent}
      StrCpy $R2 "/S $R2"
    ${EndIf}
    ClearErrors
    ExecWait '"$R1" $R2' $R3
    ${If} ${Errors}
      StrCpy $R3 2
    ${EndIf}
    ; The entry goes with the files: without it, uninstall.exe is left over.
    ReadRegStr $R4 HKLM "${UNINSTALL_KEY}" "DisplayName"
    ${If} $R4 == ""
      Exec '"$R1" /S /CLEANUP _?=$INSTDIR'
    ${Else}
      Delete "$R1"
    ${EndIf}
    SetErrorLevel $R3
    Quit
  ${EndIf}
FunctionEnd

Section "Uninstall"
  StrCpy $Problem ""
  StrCpy $UnTitle "${PRODUCT} is removed"
  StrCpy $UnText "This computer has left every business."
  !insertmacro EndApp
  ; Leaves every business, removes the service and the agent's data.
  DetailPrint "Leaving every business and removing the background service"
  ${If} ${FileExists} "$INSTDIR\tarvenhold-agent.exe"
    !insertmacro RunAgent uninstall
    ${If} $0 != 0
      ; The agent's last line names what is left and where.
      StrCpy $Problem "$1"
      ${If} $Problem == ""
        StrCpy $Problem "The background service was not removed (exit code $0)."
      ${EndIf}
    ${EndIf}
  ${EndIf}

  Delete /REBOOTOK "$INSTDIR\Tarvenhold.exe"
  Delete /REBOOTOK "$INSTDIR\tarvenhold-agent.exe"
  Delete /REBOOTOK "$INSTDIR\Tarvenhold.exe.old"
  Delete /REBOOTOK "$INSTDIR\tarvenhold-agent.exe.old"
  Delete /REBOOTOK "$INSTDIR\tarvenhold-agent.exe.new"
  ; Started in place, uninstall.exe is still running: the last step deletes it.
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; Launch at login is each user's own: it goes for every user whose part of
  ; the registry is loaded (signed in, or running a service or this program).
  StrCpy $R0 0
  ${Do}
    ClearErrors
    EnumRegKey $R1 HKU "" $R0
    ${If} ${Errors}
    ${OrIf} $R1 == ""
      ${ExitDo}
    ${EndIf}
    DeleteRegValue HKU "$R1\${RUN_KEY}" "${RUN_VALUE}"
    DeleteRegValue HKU "$R1\${APPROVED_KEY}" "${RUN_VALUE}"
    IntOp $R0 $R0 + 1
  ${Loop}
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegValue HKCU "${APPROVED_KEY}" "${RUN_VALUE}"

  ${If} $Problem != ""
    StrCpy $UnTitle "${PRODUCT} was not removed completely"
    StrCpy $UnText "The details name what was left and where."
    DetailPrint "$UnTitle."
    MessageBox MB_ICONEXCLAMATION "$Problem$\r$\n$\r$\nClose what uses these files and delete them by hand." /SD IDOK
    SetErrorLevel 3
  ${ElseIf} ${RebootFlag}
    StrCpy $UnTitle "${PRODUCT} is removed once the computer restarts"
    StrCpy $UnText "Some of its files are in use until then."
    DetailPrint "Files in use are deleted at the next restart."
    SetErrorLevel 3010
  ${EndIf}
SectionEnd
