/* Stands in for oradesk.exe in the installer test: serves the one request
 * the installer sends, POST /api/quit, on the dashboard address of the
 * config.json beside it, answers 204 and exits. With a file "ignore-quit"
 * beside it, it never answers and waits to be ended by force. Asked for a
 * firewall step (--allow-firewall PORT, --remove-firewall) it only appends
 * its arguments to the file STAND_IN_STEPS names, and exits. */
#include <stdio.h>
#include <string.h>
#include <windows.h>
#include <winsock2.h>

/* The install folder's name is not in the ANSI code page: wide calls only. */
static wchar_t dir[MAX_PATH];

static void beside(wchar_t* out, const wchar_t* name) {
  _snwprintf(out, MAX_PATH, L"%ls\\%ls", dir, name);
}

static int dashboard_port(void) {
  wchar_t path[MAX_PATH];
  char text[4096] = {0};
  beside(path, L"config.json");
  FILE* f = _wfopen(path, L"rb");
  if (!f) return 8088;
  fread(text, 1, sizeof text - 1, f);
  fclose(f);
  const char* addr = strstr(text, "\"dashboardAddr\": \"127.0.0.1:");
  return addr ? atoi(addr + strlen("\"dashboardAddr\": \"127.0.0.1:")) : 8088;
}

static int record_step(const char* args) {
  wchar_t path[MAX_PATH];
  if (GetEnvironmentVariableW(L"STAND_IN_STEPS", path, MAX_PATH) == 0) return 0;
  FILE* f = _wfopen(path, L"ab");
  if (!f) return 1;
  fprintf(f, "%s\n", args);
  fclose(f);
  return 0;
}

int WINAPI WinMain(HINSTANCE a, HINSTANCE b, LPSTR c, int d) {
  if (strstr(c, "--allow-firewall") == c || strstr(c, "--remove-firewall") == c)
    return record_step(c);
  GetModuleFileNameW(NULL, dir, MAX_PATH);
  *wcsrchr(dir, L'\\') = 0;
  wchar_t marker[MAX_PATH];
  beside(marker, L"ignore-quit");
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  struct sockaddr_in sin = {0};
  sin.sin_family = AF_INET;
  sin.sin_port = htons((u_short)dashboard_port());
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, (struct sockaddr*)&sin, sizeof sin) != 0 || listen(s, 4) != 0) return 1;
  for (;;) {
    SOCKET client = accept(s, NULL, NULL);
    if (client == INVALID_SOCKET) return 1;
    char request[1024] = {0};
    recv(client, request, sizeof request - 1, 0);
    if (GetFileAttributesW(marker) != INVALID_FILE_ATTRIBUTES) {
      Sleep(INFINITE);
    }
    const char* answer = strncmp(request, "POST /api/quit ", 15) == 0
                             ? "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"
                             : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    send(client, answer, (int)strlen(answer), 0);
    closesocket(client);
    if (answer[9] == '2') return 0;
  }
}
