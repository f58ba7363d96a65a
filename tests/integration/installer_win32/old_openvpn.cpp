// An openvpn.exe of an OpenVPN older than 2.6 as the installer sees it: only its version
// information (old_openvpn.rc) matters; it is never run.
int main() {
  return 0;
}
