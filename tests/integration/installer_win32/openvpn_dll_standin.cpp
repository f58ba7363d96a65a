// A DLL standing for the libraries OpenVPN for Windows keeps beside its openvpn.exe (OpenSSL's,
// pkcs11-helper's): the installer copies every DLL there beside the programs.
extern "C" __declspec(dllexport) int TarnwickStandInLibraryVersion() {
  return 1;
}
