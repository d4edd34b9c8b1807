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
; The desktop app's launch-at-login value in the Run key.
!define RUN_VALUE "tarvenhold"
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

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartApp

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var WebView2Missing
Var Problem

; Runs a program of ours through cmd with nothing on standard input, so that
; a failure of the agent never waits for Enter; its output goes to the log.
!macro RunLogged COMMAND
  nsExec::ExecToLog '"$SYSDIR\cmd.exe" /c "${COMMAND} <nul 2>&1"'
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

; Ends every running copy of the app, whose files are about to change.
!macro EndApp
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM Tarvenhold.exe'
  Pop $0
!macroend

Function .onInit
  !insertmacro RequireAdmin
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
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}

  ; The agent stops a running service, registers it afresh for this file and
  ; starts it; memberships and the data folder stay as they are.
  DetailPrint "Starting the background service"
  !insertmacro RunLogged '"$INSTDIR\tarvenhold-agent.exe" install'
  Pop $0
  ${If} $0 != 0
    StrCpy $Problem "The background service could not be started (see the details). Open ${PRODUCT} to try again."
    DetailPrint "$Problem"
    MessageBox MB_ICONEXCLAMATION "$Problem" /SD IDOK
    SetErrorLevel 3
  ${EndIf}
  Delete "$INSTDIR\tarvenhold-agent.exe.old"

  ${If} $WebView2Missing == 1
    DetailPrint "The Microsoft Edge WebView2 Runtime is missing: get it from ${WEBVIEW2_PAGE}"
    MessageBox MB_YESNO|MB_ICONINFORMATION "${PRODUCT}'s window needs the Microsoft Edge WebView2 Runtime, which is missing on this computer. The background service works without it.$\r$\n$\r$\nGet the runtime from ${WEBVIEW2_PAGE} (Microsoft's $\"Evergreen$\" WebView2 Runtime) and then start ${PRODUCT} from the Start menu.$\r$\n$\r$\nOpen that page now?" /SD IDNO IDNO +2
    ExecShell "open" "${WEBVIEW2_PAGE}"
  ${EndIf}
SectionEnd

; The installer runs as an administrator; the app is started through Explorer
; so that it runs as the signed-in user.
Function StartApp
  ${If} $WebView2Missing == 0
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\Tarvenhold.exe"'
  ${EndIf}
FunctionEnd

Function un.onInit
  !insertmacro RequireAdmin
FunctionEnd

Section "Uninstall"
  !insertmacro EndApp
  ; Leaves every business, removes the service and the agent's data.
  DetailPrint "Removing the background service"
  ${If} ${FileExists} "$INSTDIR\tarvenhold-agent.exe"
    !insertmacro RunLogged '"$INSTDIR\tarvenhold-agent.exe" uninstall'
    Pop $0
    ${If} $0 != 0
      DetailPrint "The background service was not removed completely (see the details)."
      SetErrorLevel 3
    ${EndIf}
  ${EndIf}

  Delete /REBOOTOK "$INSTDIR\Tarvenhold.exe"
  Delete /REBOOTOK "$INSTDIR\tarvenhold-agent.exe"
  Delete /REBOOTOK "$INSTDIR\Tarvenhold.exe.old"
  Delete /REBOOTOK "$INSTDIR\tarvenhold-agent.exe.old"
  Delete /REBOOTOK "$INSTDIR\tarvenhold-agent.exe.new"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; Launch at login is the running user's own.
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
SectionEnd
