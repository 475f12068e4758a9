; The Windows installer of Tavrin, built by makensis (cmake/windows.cmake) from
; the folder that also makes the zip. Defines given on the command line:
; VERSION (x.y.z), STAGE (the folder with tavrin.exe and resources\), ICON,
; OUTFILE.
;
; Per user: no administrator rights are asked; the program goes into the
; user's own programs folder, its entry into the user's "Apps & features".
; The uninstaller removes the program and keeps the data folder
; (%LOCALAPPDATA%\Tavrin: preferences, logs, exports) unless the user ticks
; its removal, or passes /REMOVEDATA to a silent uninstall.
; Silent use: tavrin-setup.exe /S [/D=folder], uninstall.exe /S [/REMOVEDATA].

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include MUI2.nsh
!include FileFunc.nsh

!define PRODUCT "Tavrin"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavrin"
!define DATA_DIR "$LOCALAPPDATA\Tavrin"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Tavrin"
InstallDirRegKey HKCU "Software\Tavrin" "InstallDir"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "Installation de ${PRODUCT} ${VERSION}"
VIAddVersionKey /LANG=0 "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PRODUCT}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\tavrin.exe"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "French"
!insertmacro MUI_LANGUAGE "English"

LangString SecProgram ${LANG_FRENCH} "Tavrin"
LangString SecProgram ${LANG_ENGLISH} "Tavrin"
LangString SecDesktop ${LANG_FRENCH} "Raccourci sur le Bureau"
LangString SecDesktop ${LANG_ENGLISH} "Desktop shortcut"
LangString SecData ${LANG_FRENCH} "Supprimer aussi les données (préférences, journaux, exports)"
LangString SecData ${LANG_ENGLISH} "Also remove the data (preferences, logs, exports)"

Section "!$(SecProgram)" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${STAGE}/tavrin.exe"
  File "${STAGE}/LISEZMOI.txt"
  SetOutPath "$INSTDIR\resources"
  File /r "${STAGE}/resources/*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Tavrin.lnk" "$INSTDIR\tavrin.exe" "" "$INSTDIR\tavrin.exe" 0

  WriteRegStr HKCU "Software\Tavrin" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\tavrin.exe,0"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "$(SecDesktop)" SecShortcut
  CreateShortcut "$DESKTOP\Tavrin.lnk" "$INSTDIR\tavrin.exe" "" "$INSTDIR\tavrin.exe" 0
SectionEnd

; Only the files the installer put there: a folder the user chose may hold others.
Section "un.$(SecProgram)" SecUnProgram
  SectionIn RO
  Delete "$INSTDIR\tavrin.exe"
  Delete "$INSTDIR\LISEZMOI.txt"
  RMDir /r "$INSTDIR\resources"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Tavrin.lnk"
  Delete "$DESKTOP\Tavrin.lnk"
  DeleteRegKey HKCU "${UNINST_KEY}"
  DeleteRegKey HKCU "Software\Tavrin"
SectionEnd

Section /o "un.$(SecData)" SecUnData
  RMDir /r "${DATA_DIR}"
SectionEnd

; /REMOVEDATA on the command line ticks the removal of the data.
Function un.onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA" $R1
  IfErrors +2 0
  SectionSetFlags ${SecUnData} ${SF_SELECTED}
FunctionEnd
