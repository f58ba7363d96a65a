; TarnwickSetup.exe: installs the client, the service and what lies beside them into
; %ProgramFiles%\Tarnwick on 64-bit Windows 10 and later, next to a copy of the installed
; OpenVPN's openvpn.exe and DLLs, and registers and starts the service.
;
; Built by installer/CMakeLists.txt, which defines:
;   VERSION          the project's version (major.minor.patch)
;   OUT_FILE         where the setup program is written
;   PAYLOAD_DIR      where installer/payload.cmake wrote, at build time, the File lines for
;                    every program and picture it ships (payload_install.nsh) and the matching
;                    Delete lines for the uninstaller (payload_remove.nsh)
;   APP_ICON         the icon of the setup program and the uninstaller
;   SERVICE_EXE      the built tarnwicksvc.exe, also run from the setup's own temporary folder
;                    (its /CLOSECLIENTS mode) before an earlier version's files are replaced
;
; Exit codes (also in silent mode, /S):
;   0 installed or removed   1 cancelled by the user   2 aborted by an error NSIS itself reports
;   10 no usable OpenVPN     11 OpenVPN older than 2.6  12 not run as an administrator
;   13 a file could not be written                      14 the service could not be registered
;   15 the service did not start                       16 the folder is not under Program Files

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh
!include TextFunc.nsh
!include WordFunc.nsh
!include MUI2.nsh

!define PRODUCT "Tarnwick VPN"
!define PUBLISHER "Tarnwick"
!define SERVICE_NAME "svTarnwick"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarnwick"
!define OPENVPN_KEY "SOFTWARE\OpenVPN"
; The OpenVPN files copied at install time; the uninstaller deletes the names listed here.
!define OPENVPN_LIST "openvpn-files.txt"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"

!define EXIT_NO_OPENVPN 10
!define EXIT_OLD_OPENVPN 11
!define EXIT_NOT_ADMIN 12
!define EXIT_WRITE_FAILED 13
!define EXIT_SERVICE_REGISTER 14
!define EXIT_SERVICE_START 15
!define EXIT_BAD_FOLDER 16

; Service manager access rights and states (winsvc.h).
!define SC_MANAGER_CONNECT 0x0001
!define SERVICE_QUERY_STATUS 0x0004
!define SERVICE_START 0x0010
!define SERVICE_STOP 0x0020
!define SERVICE_CONTROL_STOP 1
!define SERVICE_STOPPED 1
!define SERVICE_RUNNING 4
!define SYNCHRONIZE 0x00100000

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\Tarnwick"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${APP_ICON}"
!define MUI_UNICON "${APP_ICON}"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var OpenVpnExe  ; the installed OpenVPN's openvpn.exe
Var OpenVpnDir  ; the directory that holds it and its DLLs

; ---------------------------------------------------------------------------------------------
; Shared by the installer and the uninstaller.

; Ends the setup with a message (a box unless silent) and an exit code.
!macro FAIL_WITH code message
  ${IfNot} ${Silent}
    MessageBox MB_OK|MB_ICONSTOP "${message}" /SD IDOK
  ${EndIf}
  SetErrorLevel ${code}
  Quit
!macroend

; As FAIL_WITH, but from inside a section, where the log page keeps the message in view.
!macro ABORT_WITH code message
  DetailPrint "${message}"
  ${IfNot} ${Silent}
    MessageBox MB_OK|MB_ICONSTOP "${message}" /SD IDOK
  ${EndIf}
  SetErrorLevel ${code}
  Abort "${message}"
!macroend

; The setup program is itself 64-bit, so it starts on 64-bit Windows only.
!macro CHECK_MACHINE
  SetRegView 64
  SetShellVarContext all
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    !insertmacro FAIL_WITH ${EXIT_NOT_ADMIN} "Run this program as an administrator."
  ${EndIf}
!macroend

; Asks every running client of this install, in any session, to end as its Exit command does
; (it first takes a tunnel down), so its files can be replaced or removed. tarnwicksvc.exe's
; /CLOSECLIENTS does it: it finds the clients by their program file in $INSTDIR, not by a
; window class other programs share, and FindWindow would see only this desktop's windows. A
; client it cannot reach (another user's session) or that does not end fails the setup plainly,
; before any file is found locked. $0 is the program to run.
!macro END_CLIENT un
Function ${un}EndClient
  Exch $0
  ${IfNot} ${FileExists} "$0"
    Pop $0
    Return
  ${EndIf}
  ClearErrors
  ExecWait '"$0" /CLOSECLIENTS "$INSTDIR" /SILENT' $0
  ${If} ${Errors}
  ${OrIf} $0 != 0
    !insertmacro ABORT_WITH ${EXIT_WRITE_FAILED} "${PRODUCT} is still running from $INSTDIR \
(in another user's session, or it did not exit). Exit it there (tray icon > Exit), then run this \
program again. The Application event log names the process."
  ${EndIf}
  Pop $0
FunctionEnd
!macroend
!insertmacro END_CLIENT ""
!insertmacro END_CLIENT "un."

; Sets $R0 to the service's state (SERVICE_STOPPED, SERVICE_RUNNING, ...), or 0 when it is
; not registered. Uses only $R0 to $R3, so callers keep their own registers.
!macro SERVICE_STATE un
Function ${un}ServiceState
  StrCpy $R0 0
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i ${SC_MANAGER_CONNECT}) p.R1'
  ${If} $R1 P<> 0
    System::Call 'advapi32::OpenServiceW(p R1, w "${SERVICE_NAME}", i ${SERVICE_QUERY_STATUS}) p.R2'
    ${If} $R2 P<> 0
      ; SERVICE_STATUS: seven DWORDs, the current state second.
      System::Call '*(i, i, i, i, i, i, i) p.R3'
      System::Call 'advapi32::QueryServiceStatus(p R2, p R3) i.R0'
      ${If} $R0 <> 0
        System::Call '*$R3(i, i .R0)'
      ${EndIf}
      System::Free $R3
      System::Call 'advapi32::CloseServiceHandle(p R2)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p R1)'
  ${EndIf}
FunctionEnd
!macroend
!insertmacro SERVICE_STATE ""
!insertmacro SERVICE_STATE "un."

; Sends the service a stop and waits up to 60 seconds for it to stop (it ends a running
; OpenVPN first, which may take its grace period).
!macro STOP_SERVICE un
Function ${un}StopService
  Call ${un}ServiceState
  ${If} $R0 == 0
  ${OrIf} $R0 == ${SERVICE_STOPPED}
    Return
  ${EndIf}
  DetailPrint "Stopping the ${PRODUCT} service"
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i ${SC_MANAGER_CONNECT}) p.r0'
  System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE_NAME}", i ${SERVICE_STOP}) p.r1'
  System::Call '*(i, i, i, i, i, i, i) p.r2'
  System::Call 'advapi32::ControlService(p r1, i ${SERVICE_CONTROL_STOP}, p r2) i'
  System::Free $2
  System::Call 'advapi32::CloseServiceHandle(p r1)'
  System::Call 'advapi32::CloseServiceHandle(p r0)'
  StrCpy $1 0
  ${Do}
    Call ${un}ServiceState
    ${If} $R0 == ${SERVICE_STOPPED}
      Return
    ${EndIf}
    Sleep 250
    IntOp $1 $1 + 1
  ${LoopUntil} $1 >= 240
  DetailPrint "The ${PRODUCT} service did not stop within 60 seconds"
FunctionEnd
!macroend
!insertmacro STOP_SERVICE ""
!insertmacro STOP_SERVICE "un."

; ---------------------------------------------------------------------------------------------
; Installer.

; Finds the installed OpenVPN from its registry key: the path of openvpn.exe in "exe_path", or
; the install directory in the key's default value with bin\openvpn.exe below it. Refuses when
; there is none, or when its version information names a version before 2.6.
Function FindOpenVpn
  ReadRegStr $0 HKLM "${OPENVPN_KEY}" "exe_path"
  ${If} $0 == ""
    ReadRegStr $1 HKLM "${OPENVPN_KEY}" ""
    ${If} $1 != ""
      ; The default value usually ends with a backslash.
      StrCpy $2 $1 1 -1
      ${If} $2 == "\"
        StrCpy $1 $1 -1
      ${EndIf}
      StrCpy $0 "$1\bin\openvpn.exe"
    ${EndIf}
  ${EndIf}
  ExpandEnvStrings $0 $0
  ${If} $0 == ""
  ${OrIfNot} ${FileExists} $0
    !insertmacro FAIL_WITH ${EXIT_NO_OPENVPN} "OpenVPN must be installed first.$\r$\n$\r$\n\
${PRODUCT} runs the openvpn.exe of an installed OpenVPN 2.6 or later, and none was found \
(registry key HKLM\${OPENVPN_KEY}). Install OpenVPN from openvpn.net, then run this setup again."
  ${EndIf}
  ClearErrors
  GetDLLVersion $0 $1 $2
  ${IfNot} ${Errors}
    ; The high DWORD of the file version: major in its upper half, minor in its lower half.
    IntOp $3 $1 >> 16
    IntOp $4 $1 & 0xFFFF
    ${If} $1 U< 0x00020006
      !insertmacro FAIL_WITH ${EXIT_OLD_OPENVPN} "OpenVPN $3.$4 is installed; ${PRODUCT} needs \
OpenVPN 2.6 or later. Install a newer OpenVPN from openvpn.net, then run this setup again."
    ${EndIf}
  ${EndIf}
  StrCpy $OpenVpnExe $0
  ${GetParent} $0 $OpenVpnDir
FunctionEnd

Function .onInit
  !insertmacro CHECK_MACHINE
  Call FindOpenVpn
FunctionEnd

; Sets $R0 to 1 when $INSTDIR lies in Program Files. The service runs tarnwicksvc.exe and
; OpenVPN with its DLLs from there as LocalSystem; Program Files lets only administrators and
; the system change what lies in it, while a folder elsewhere (C:\Tarnwick) inherits a list
; that lets every authenticated user change its files. Other folders are refused rather than
; given a list of their own: one that exists may be a user's, who as its owner could change
; any list given to it.
Function IsInProgramFiles
  ; The folder need not exist yet, which NSIS's own GetFullPathName wants; ".." goes either way.
  System::Call 'kernel32::GetFullPathNameW(w "$INSTDIR", i ${NSIS_MAX_STRLEN}, w .R1, p 0) i.R2'
  ${If} $R2 = 0
    StrCpy $R1 ""
  ${EndIf}
  StrLen $R2 "$PROGRAMFILES64\"
  StrCpy $R3 $R1 $R2
  StrCpy $R0 0
  ${If} $R3 == "$PROGRAMFILES64\"
  ${AndIf} $R1 != "$PROGRAMFILES64\"
    StrCpy $R0 1
  ${EndIf}
FunctionEnd

Function .onVerifyInstDir
  Call IsInProgramFiles
  ${If} $R0 <> 1
    Abort
  ${EndIf}
FunctionEnd

; Copies openvpn.exe and every DLL beside it into the install directory (OpenVPN for Windows
; keeps its OpenSSL and pkcs11 DLLs there), and lists what it copied for the uninstaller.
Function CopyOpenVpn
  DetailPrint "Copying OpenVPN from $OpenVpnDir"
  ClearErrors
  FileOpen $9 "$INSTDIR\${OPENVPN_LIST}" w
  ${If} ${Errors}
    !insertmacro ABORT_WITH ${EXIT_WRITE_FAILED} "Cannot write $INSTDIR\${OPENVPN_LIST}."
  ${EndIf}
  CopyFiles /SILENT "$OpenVpnExe" "$INSTDIR\openvpn.exe"
  ${If} ${Errors}
    FileClose $9
    !insertmacro ABORT_WITH ${EXIT_WRITE_FAILED} "Cannot copy $OpenVpnExe to $INSTDIR."
  ${EndIf}
  FileWrite $9 "openvpn.exe$\r$\n"
  FindFirst $0 $1 "$OpenVpnDir\*.dll"
  ${DoWhile} $1 != ""
    CopyFiles /SILENT "$OpenVpnDir\$1" "$INSTDIR\$1"
    ${If} ${Errors}
      FindClose $0
      FileClose $9
      !insertmacro ABORT_WITH ${EXIT_WRITE_FAILED} "Cannot copy $OpenVpnDir\$1 to $INSTDIR."
    ${EndIf}
    FileWrite $9 "$1$\r$\n"
    FindNext $0 $1
  ${Loop}
  FindClose $0
  FileClose $9
FunctionEnd

Function RegisterUninstaller
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tarnwickvpn.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
FunctionEnd

; Registers the service through its own /INSTALL switch, which updates a registration left by
; an earlier install in place (removing it would only mark it while anyone holds a handle to it)
; and starts it.
Function InstallService
  DetailPrint "Registering the ${PRODUCT} service"
  ClearErrors
  ExecWait '"$INSTDIR\tarnwicksvc.exe" /INSTALL /SILENT' $0
  ${If} ${Errors}
  ${OrIf} $0 != 0
    !insertmacro ABORT_WITH ${EXIT_SERVICE_REGISTER} "The ${PRODUCT} service could not be \
registered (tarnwicksvc.exe /INSTALL ended with $0)."
  ${EndIf}

  DetailPrint "Starting the ${PRODUCT} service"
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i ${SC_MANAGER_CONNECT}) p.r0'
  System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE_NAME}", i ${SERVICE_START}) p.r1'
  System::Call 'advapi32::StartServiceW(p r1, i 0, p 0) i.r2 ?e'
  Pop $3
  System::Call 'advapi32::CloseServiceHandle(p r1)'
  System::Call 'advapi32::CloseServiceHandle(p r0)'
  ${If} $2 == 0
    !insertmacro ABORT_WITH ${EXIT_SERVICE_START} "The ${PRODUCT} service could not be \
started (Windows error $3). See the Application event log."
  ${EndIf}
  ; Running once the service has reported it; it may take a moment to open its pipe.
  StrCpy $1 0
  ${Do}
    Call ServiceState
    ${If} $R0 == ${SERVICE_RUNNING}
      Return
    ${EndIf}
    Sleep 250
    IntOp $1 $1 + 1
  ${LoopUntil} $1 >= 120
  !insertmacro ABORT_WITH ${EXIT_SERVICE_START} "The ${PRODUCT} service did not start within \
30 seconds. See the Application event log."
FunctionEnd

Section "Install"
  Call IsInProgramFiles
  ${If} $R0 <> 1
    !insertmacro ABORT_WITH ${EXIT_BAD_FOLDER} "${PRODUCT} installs only into a folder in \
$PROGRAMFILES64, whose access list keeps users from changing the programs its service runs \
as LocalSystem; $INSTDIR is not one."
  ${EndIf}
  ; An earlier version's client and service hold the files this replaces. This version's
  ; tarnwicksvc.exe does the search: the installed one may be older.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\tarnwicksvc.exe" "${SERVICE_EXE}"
  Push "$PLUGINSDIR\tarnwicksvc.exe"
  Call EndClient
  Call StopService
  SetOutPath "$INSTDIR"
  SetOverwrite on
  ClearErrors
  !include "${PAYLOAD_DIR}/payload_install.nsh"
  ${If} ${Errors}
    !insertmacro ABORT_WITH ${EXIT_WRITE_FAILED} "Cannot write the program files to $INSTDIR."
  ${EndIf}
  Call CopyOpenVpn
  CreateShortcut "${SHORTCUT}" "$INSTDIR\tarnwickvpn.exe" "" "$INSTDIR\tarnwickvpn.exe" 0
  ; Registered before the service, so a failed start still leaves a way to remove everything.
  Call RegisterUninstaller
  Call InstallService
SectionEnd

; ---------------------------------------------------------------------------------------------
; Uninstaller.

Function un.onInit
  !insertmacro CHECK_MACHINE
FunctionEnd

; The service's program may stay open for a moment after the service reported it stopped.
Function un.DeleteWithRetry
  Exch $0
  Push $1
  StrCpy $1 0
  ${Do}
    ClearErrors
    Delete "$0"
    ${IfNot} ${Errors}
      ${Break}
    ${EndIf}
    Sleep 250
    IntOp $1 $1 + 1
  ${LoopUntil} $1 >= 40
  ${If} ${Errors}
    Delete /REBOOTOK "$0"
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; Deletes the OpenVPN files the installer listed; only plain names in the install directory.
Function un.DeleteOpenVpnCopies
  ClearErrors
  FileOpen $0 "$INSTDIR\${OPENVPN_LIST}" r
  ${If} ${Errors}
    Return
  ${EndIf}
  ${Do}
    ClearErrors
    FileRead $0 $1
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    ${TrimNewLines} $1 $1
    ${WordFind} $1 "\" "E+1" $2
    ${If} $1 != ""
    ${AndIf} ${Errors}
    ${AndIf} $1 != "."
    ${AndIf} $1 != ".."
      Push "$INSTDIR\$1"
      Call un.DeleteWithRetry
    ${EndIf}
  ${Loop}
  FileClose $0
  Delete "$INSTDIR\${OPENVPN_LIST}"
FunctionEnd

; Sets $R0 to 1 when the path is a directory and not a link or junction to somewhere else.
Function un.IsPlainDirectory
  Exch $R1
  System::Call 'kernel32::GetFileAttributesW(w R1) i.R0'
  ${If} $R0 = -1
    StrCpy $R0 0
  ${Else}
    IntOp $R0 $R0 & 0x410  ; FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT
    ${If} $R0 = 0x10
      StrCpy $R0 1
    ${Else}
      StrCpy $R0 0
    ${EndIf}
  ${EndIf}
  Pop $R1
FunctionEnd

; The service's working data in %ProgramData%\Tarnwick (its profiles directory, where runs'
; profile copies lie). Files only, never through a link or junction, as someone else may have
; made the directory before the service did.
Function un.RemoveServiceData
  StrCpy $0 "$APPDATA\Tarnwick"
  Push $0
  Call un.IsPlainDirectory
  ${If} $R0 <> 1
    Return
  ${EndIf}
  Push "$0\profiles"
  Call un.IsPlainDirectory
  ${If} $R0 = 1
    Delete "$0\profiles\*.*"
    RMDir "$0\profiles"
  ${EndIf}
  Delete "$0\*.*"
  RMDir "$0"
FunctionEnd

Section "Uninstall"
  Push "$INSTDIR\tarnwicksvc.exe"
  Call un.EndClient
  Call un.StopService
  Call un.ServiceState
  ${If} $R0 != 0
  ${AndIf} ${FileExists} "$INSTDIR\tarnwicksvc.exe"
    DetailPrint "Removing the ${PRODUCT} service"
    ExecWait '"$INSTDIR\tarnwicksvc.exe" /UNINSTALL /SILENT' $1
    ${If} $1 != 0
      DetailPrint "tarnwicksvc.exe /UNINSTALL ended with $1"
    ${EndIf}
  ${EndIf}

  Push "$INSTDIR\tarnwicksvc.exe"
  Call un.DeleteWithRetry
  Push "$INSTDIR\openvpn.exe"
  Call un.DeleteWithRetry
  !include "${PAYLOAD_DIR}/payload_remove.nsh"
  Call un.DeleteOpenVpnCopies
  Delete "${SHORTCUT}"
  Delete "$INSTDIR\Uninstall.exe"
  ; Left in place when it holds files of someone else's.
  RMDir "$INSTDIR"
  Call un.RemoveServiceData
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
