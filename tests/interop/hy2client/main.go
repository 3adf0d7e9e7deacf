// Command hy2client is an independent Hysteria 2 client built on quic-go. The
// interop tests and the benchmarks drive our server with it, so that a
// misunderstanding of the protocol shared by our server and a client built
// on our own QUIC stack cannot hide.
//
// Usage: hy2client [flags] COMMAND [ARGS]
//
//	auth                        authenticate, print status and headers
//	get PATH                    plain HTTP/3 GET, print status, Location, body
//	tcp-echo TARGET BYTES       send BYTES through the proxy, verify the echo
//	                            (on each of -streams N streams at once)
//	tcp-download TARGET BYTES   fetch BYTES from a bench-server (-streams N)
//	tcp-upload TARGET BYTES     push BYTES to a bench-server (-streams N)
//	tcp-raw-before-auth TARGET  open a proxy stream without authenticating
//	tcp-after-failed-auth TARGET  the same after an authentication the
//	                            server refused (-password must be wrong)
//	tcp-dial-fail TARGET        expect the server to refuse the target
//	udp-echo TARGET SIZE        one UDP round trip (fragmented when large)
//	udp-flood TARGET SIZE SECS  echo datagrams as fast as possible
//	idle N                      hold N authenticated connections until stdin ends
//	hold                        one connection sending datagrams until the
//	                            server ends it; prints how it ended
//	silent N SECS               N connections that never authenticate; waits
//	                            up to SECS for the server to close them
//	handshakes N                connect+authenticate+close N times
//	bench-server ADDR           TCP source/sink and TCP+UDP echo for benchmarks
//	gen-cert CERT KEY           write a self-signed P-256 pair for localhost
//
// With -uri, the server address, TLS name and password come from a
// hysteria2:// link instead of -server, -sni and -password; -dns names the
// DNS server that resolves the link's host.
//
// Every command prints one JSON object on stdout (idle also prints a
// "ready" line first) and exits 0 when it succeeded, 1 when it did not and 2
// on a usage error.
package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/binary"
	"encoding/json"
	"encoding/pem"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/big"
	mrand "math/rand"
	"net"
	"net/http"
	"net/url"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"github.com/lucas-clemente/quic-go/logging"
	"github.com/lucas-clemente/quic-go/quicvarint"
)

const (
	tcpRequestType   = 0x401
	statusAuthOK     = 233
	maxMessageLength = 2048
	maxPaddingLength = 4096
)

var (
	flagServer      = flag.String("server", "127.0.0.1:36712", "server UDP address")
	flagSNI         = flag.String("sni", "localhost", "TLS server name (also the authority of plain GETs)")
	flagCA          = flag.String("ca", "", "PEM file of the CA to trust; empty skips verification")
	flagPassword    = flag.String("password", "", "proxy password")
	flagRx          = flag.Uint64("rx", 0, "declared receive rate in bytes per second (0 = unknown)")
	flagTimeout     = flag.Duration("timeout", 30*time.Second, "overall time limit")
	flagStreams     = flag.Int("streams", 1, "parallel streams for tcp-download/tcp-upload")
	flagMaxDatagram = flag.Int("max-datagram", 1150, "largest UDP message this client sends")
	flagReplyWait   = flag.Duration("reply-wait", 3*time.Second, "how long udp-echo waits for each reply")
	flagParallel    = flag.Int("parallel", 1, "concurrent workers for handshakes and idle")
	flagRepeat      = flag.Int("repeat", 1, "requests that get sends over its one connection")
	flagURI         = flag.String("uri", "", "hysteria2:// link; overrides -server, -sni and -password")
	flagDNS         = flag.String("dns", "", "DNS server (host:port) that resolves the link's host")
	flagBind        = flag.String("bind", "", "local IP address for the client's UDP socket")
	flagConnected   = flag.Bool("connected-udp", false, "dial from a connected UDP socket, which drops replies from any address but the one dialled")
)

type result map[string]interface{}

func emit(r result) {
	b, _ := json.Marshal(r)
	fmt.Println(string(b))
}

func fail(format string, args ...interface{}) {
	emit(result{"ok": false, "error": fmt.Sprintf(format, args...)})
	os.Exit(1)
}

func usage() {
	fmt.Fprintln(os.Stderr, "usage: hy2client [flags] COMMAND [ARGS]; see the source for commands")
	flag.PrintDefaults()
	os.Exit(2)
}

// ---- share links ----

// shareLink is what a link of the form
// hysteria2://<auth>@<host>[:<port>]/?sni=<name>#<label> tells a client.
type shareLink struct {
	host, port, auth, sni string
}

func parseShareLink(text string) (*shareLink, error) {
	u, err := url.Parse(text)
	if err != nil {
		return nil, err
	}
	if u.Scheme != "hysteria2" && u.Scheme != "hy2" {
		return nil, fmt.Errorf("scheme %q is not hysteria2", u.Scheme)
	}
	if u.User == nil {
		return nil, errors.New("link carries no auth")
	}
	// A user:pass form is one credential, sent as written.
	auth := u.User.Username()
	if pass, ok := u.User.Password(); ok {
		auth += ":" + pass
	}
	link := &shareLink{host: u.Hostname(), port: u.Port(), auth: auth, sni: u.Query().Get("sni")}
	if link.host == "" {
		return nil, errors.New("link names no host")
	}
	if link.port == "" {
		link.port = "443"
	}
	if link.sni == "" {
		link.sni = link.host
	}
	return link, nil
}

// resolveLinkHost asks the -dns server for the host's addresses. IPv4 comes
// first: the programs under test listen on the IPv4 loopback.
func resolveLinkHost(ctx context.Context, host string) (string, error) {
	if *flagDNS == "" || net.ParseIP(host) != nil {
		return host, nil
	}
	r := &net.Resolver{PreferGo: true, Dial: func(ctx context.Context, network, _ string) (net.Conn, error) {
		var d net.Dialer
		return d.DialContext(ctx, network, *flagDNS)
	}}
	addrs, err := r.LookupIPAddr(ctx, host)
	if err != nil {
		return "", err
	}
	for _, a := range addrs {
		if a.IP.To4() != nil {
			return a.IP.String(), nil
		}
	}
	if len(addrs) == 0 {
		return "", fmt.Errorf("no address for %s", host)
	}
	return addrs[0].IP.String(), nil
}

func applyShareLink(ctx context.Context) {
	link, err := parseShareLink(*flagURI)
	if err != nil {
		fail("link: %v", err)
	}
	addr, err := resolveLinkHost(ctx, link.host)
	if err != nil {
		fail("resolve %s: %v", link.host, err)
	}
	*flagServer = net.JoinHostPort(addr, link.port)
	*flagSNI = link.sni
	*flagPassword = link.auth
}

// ---- connection and authentication ----

type client struct {
	conn quic.EarlyConnection
	rt   *http3.RoundTripper
}

func tlsConfig() *tls.Config {
	cfg := &tls.Config{ServerName: *flagSNI, NextProtos: []string{"h3"}}
	if *flagCA == "" {
		cfg.InsecureSkipVerify = true
		return cfg
	}
	pem, err := os.ReadFile(*flagCA)
	if err != nil {
		fail("read ca: %v", err)
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(pem) {
		fail("ca file %s holds no certificate", *flagCA)
	}
	cfg.RootCAs = pool
	return cfg
}

// datagramTally counts the DATAGRAM frames quic-go puts into packets, takes
// out of packets and declares lost with their packets. Set for udp-flood
// only: beside what the application got from ReceiveMessage it tells the
// replies quic-go's own receive queue dropped from those that never came.
type datagramTally struct {
	logging.NullConnectionTracer
	mu                   sync.Mutex
	sent, received, lost int64
	unacknowledged       map[logging.PacketNumber]int64
}

func countDatagramFrames(frames []logging.Frame) int64 {
	var n int64
	for _, f := range frames {
		if _, ok := f.(*logging.DatagramFrame); ok {
			n++
		}
	}
	return n
}

func (t *datagramTally) SentPacket(hdr *logging.ExtendedHeader, _ logging.ByteCount, _ *logging.AckFrame, frames []logging.Frame) {
	n := countDatagramFrames(frames)
	if n == 0 {
		return
	}
	t.mu.Lock()
	t.sent += n
	t.unacknowledged[hdr.PacketNumber] = n
	t.mu.Unlock()
}

func (t *datagramTally) ReceivedPacket(_ *logging.ExtendedHeader, _ logging.ByteCount, frames []logging.Frame) {
	if n := countDatagramFrames(frames); n > 0 {
		t.mu.Lock()
		t.received += n
		t.mu.Unlock()
	}
}

func (t *datagramTally) AcknowledgedPacket(_ logging.EncryptionLevel, pn logging.PacketNumber) {
	t.mu.Lock()
	delete(t.unacknowledged, pn)
	t.mu.Unlock()
}

func (t *datagramTally) LostPacket(_ logging.EncryptionLevel, pn logging.PacketNumber, _ logging.PacketLossReason) {
	t.mu.Lock()
	t.lost += t.unacknowledged[pn]
	delete(t.unacknowledged, pn)
	t.mu.Unlock()
}

func (t *datagramTally) counts() (sent, received, lost int64) {
	t.mu.Lock()
	defer t.mu.Unlock()
	return t.sent, t.received, t.lost
}

// tallyTracer hands every connection the one tally.
type tallyTracer struct {
	logging.NullTracer
	tally *datagramTally
}

func (t tallyTracer) TracerForConnection(context.Context, logging.Perspective, logging.ConnectionID) logging.ConnectionTracer {
	return t.tally
}

// tally is set before dialling by the commands that report datagram counts.
var tally *datagramTally

func quicConfig() *quic.Config {
	var tracer logging.Tracer
	if tally != nil {
		tracer = tallyTracer{tally: tally}
	}
	return &quic.Config{
		Tracer:               tracer,
		EnableDatagrams:      true,
		HandshakeIdleTimeout: 10 * time.Second,
		MaxIdleTimeout:       30 * time.Second,
		KeepAlivePeriod:      10 * time.Second,
		// Same windows as the server offers, so that bulk transfers are not
		// limited by this side.
		InitialStreamReceiveWindow:     8 << 20,
		MaxStreamReceiveWindow:         8 << 20,
		InitialConnectionReceiveWindow: 20 << 20,
		MaxConnectionReceiveWindow:     20 << 20,
	}
}

// dial opens one QUIC connection and an HTTP/3 round tripper that uses
// exactly that connection, so that authentication and proxying share it.
func dial(ctx context.Context) (*client, error) {
	var conn quic.EarlyConnection
	var err error
	if *flagConnected {
		conn, err = dialConnected(ctx)
	} else if *flagBind != "" {
		conn, err = dialFrom(ctx, *flagBind)
	} else {
		conn, err = quic.DialAddrEarlyContext(ctx, *flagServer, tlsConfig(), quicConfig())
	}
	if err != nil {
		return nil, fmt.Errorf("dial: %w", err)
	}
	c := &client{conn: conn}
	c.rt = &http3.RoundTripper{
		TLSClientConfig: tlsConfig(),
		QuicConfig:      quicConfig(),
		Dial: func(context.Context, string, *tls.Config, *quic.Config) (quic.EarlyConnection, error) {
			return conn, nil
		},
	}
	return c, nil
}

// connectedConn lets quic-go use a connected UDP socket: the kernel then
// delivers only datagrams whose source is the dialled address, as NATs and
// strict firewalls do.
// Only the plain PacketConn methods: quic-go must not find the batch and
// control-message methods of *net.UDPConn, which send with an address.
type connectedConn struct{ udp *net.UDPConn }

func (c connectedConn) WriteTo(p []byte, _ net.Addr) (int, error) { return c.udp.Write(p) }

func (c connectedConn) ReadFrom(p []byte) (int, net.Addr, error) {
	n, err := c.udp.Read(p)
	return n, c.udp.RemoteAddr(), err
}

func (c connectedConn) Close() error                       { return c.udp.Close() }
func (c connectedConn) LocalAddr() net.Addr                { return c.udp.LocalAddr() }
func (c connectedConn) SetDeadline(t time.Time) error      { return c.udp.SetDeadline(t) }
func (c connectedConn) SetReadDeadline(t time.Time) error  { return c.udp.SetReadDeadline(t) }
func (c connectedConn) SetWriteDeadline(t time.Time) error { return c.udp.SetWriteDeadline(t) }

func dialConnected(ctx context.Context) (quic.EarlyConnection, error) {
	raddr, err := net.ResolveUDPAddr("udp", *flagServer)
	if err != nil {
		return nil, err
	}
	udp, err := net.DialUDP("udp", nil, raddr)
	if err != nil {
		return nil, err
	}
	var pconn net.PacketConn = connectedConn{udp}
	return quic.DialEarlyContext(ctx, pconn, raddr, *flagSNI, tlsConfig(), quicConfig())
}

func dialFrom(ctx context.Context, ip string) (quic.EarlyConnection, error) {
	raddr, err := net.ResolveUDPAddr("udp", *flagServer)
	if err != nil {
		return nil, err
	}
	udp, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.ParseIP(ip)})
	if err != nil {
		return nil, err
	}
	return quic.DialEarlyContext(ctx, udp, raddr, *flagSNI, tlsConfig(), quicConfig())
}

func (c *client) close() {
	c.conn.CloseWithError(0, "")
	c.rt.Close()
}

func randomText(min, max int) string {
	const letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
	n := min + mrand.Intn(max-min+1)
	b := make([]byte, n)
	for i := range b {
		b[i] = letters[mrand.Intn(len(letters))]
	}
	return string(b)
}

type httpAnswer struct {
	Status   int               `json:"status"`
	Headers  map[string]string `json:"headers"`
	Location string            `json:"location,omitempty"`
	Body     string            `json:"body"`
}

func (c *client) do(ctx context.Context, req *http.Request) (*httpAnswer, error) {
	resp, err := c.rt.RoundTrip(req.WithContext(ctx))
	if err != nil {
		return nil, err
	}
	defer resp.Body.Close()
	body, err := io.ReadAll(io.LimitReader(resp.Body, 1<<20))
	if err != nil {
		return nil, fmt.Errorf("read body: %w", err)
	}
	a := &httpAnswer{Status: resp.StatusCode, Headers: map[string]string{}, Body: string(body)}
	for k, v := range resp.Header {
		a.Headers[k] = strings.Join(v, ",")
	}
	a.Location = resp.Header.Get("Location")
	return a, nil
}

// newRequest builds a request for this connection's one HTTP/3 client. The
// round tripper keeps a client per URL host, and a second client on the same
// QUIC connection would open a second control stream, which a server must
// treat as a connection error. So the URL host is always "hysteria" and the
// authority the server sees is set through Host.
func newRequest(method, authority, path string) (*http.Request, error) {
	req, err := http.NewRequest(method, "https://hysteria"+path, nil)
	if err != nil {
		return nil, err
	}
	req.Host = authority
	return req, nil
}

func (c *client) authenticate(ctx context.Context) (*httpAnswer, error) {
	req, _ := newRequest(http.MethodPost, "hysteria", "/auth")
	req.Header.Set("Hysteria-Auth", *flagPassword)
	req.Header.Set("Hysteria-CC-RX", strconv.FormatUint(*flagRx, 10))
	req.Header.Set("Hysteria-Padding", randomText(64, 512))
	return c.do(ctx, req)
}

// connectAuthed dials and authenticates, failing the command otherwise.
func connectAuthed(ctx context.Context) *client {
	c, err := dial(ctx)
	if err != nil {
		fail("%v", err)
	}
	a, err := c.authenticate(ctx)
	if err != nil {
		fail("auth: %v", err)
	}
	if a.Status != statusAuthOK {
		fail("auth: status %d", a.Status)
	}
	return c
}

// ---- TCP proxy streams ----

type proxyStream struct {
	quic.Stream
	r *bufio.Reader
}

func (s *proxyStream) Read(p []byte) (int, error) { return s.r.Read(p) }

type tcpAnswer struct {
	status  byte
	message string
}

func writeTCPRequest(w io.Writer, target string) error {
	var b bytes.Buffer
	quicvarint.Write(&b, tcpRequestType)
	quicvarint.Write(&b, uint64(len(target)))
	b.WriteString(target)
	pad := randomText(64, 512)
	quicvarint.Write(&b, uint64(len(pad)))
	b.WriteString(pad)
	_, err := w.Write(b.Bytes())
	return err
}

func readTCPAnswer(r *bufio.Reader) (*tcpAnswer, error) {
	status, err := r.ReadByte()
	if err != nil {
		return nil, err
	}
	msgLen, err := quicvarint.Read(r)
	if err != nil {
		return nil, err
	}
	if msgLen > maxMessageLength {
		return nil, fmt.Errorf("message length %d too large", msgLen)
	}
	msg := make([]byte, msgLen)
	if _, err := io.ReadFull(r, msg); err != nil {
		return nil, err
	}
	padLen, err := quicvarint.Read(r)
	if err != nil {
		return nil, err
	}
	if padLen > maxPaddingLength {
		return nil, fmt.Errorf("padding length %d too large", padLen)
	}
	if _, err := io.CopyN(io.Discard, r, int64(padLen)); err != nil {
		return nil, err
	}
	return &tcpAnswer{status: status, message: string(msg)}, nil
}

// openTCP opens a proxy stream to target and reads the server's answer.
func (c *client) openTCP(ctx context.Context, target string) (*proxyStream, *tcpAnswer, error) {
	str, err := c.conn.OpenStreamSync(ctx)
	if err != nil {
		return nil, nil, fmt.Errorf("open stream: %w", err)
	}
	if err := writeTCPRequest(str, target); err != nil {
		return nil, nil, fmt.Errorf("write request: %w", err)
	}
	s := &proxyStream{Stream: str, r: bufio.NewReaderSize(str, 64<<10)}
	a, err := readTCPAnswer(s.r)
	if err != nil {
		str.CancelRead(0)
		str.CancelWrite(0)
		return nil, nil, fmt.Errorf("read answer: %w", err)
	}
	return s, a, nil
}

// pattern is a reproducible byte stream, so the receiver can check what it
// gets without keeping a copy of what was sent.
type pattern struct{ rng *mrand.Rand }

func newPattern(seed int64) *pattern { return &pattern{rng: mrand.New(mrand.NewSource(seed))} }
func (p *pattern) fill(b []byte)     { p.rng.Read(b) }

// echoStream sends n bytes on one proxy stream and checks that exactly the
// same bytes come back before the echo's FIN.
func echoStream(ctx context.Context, c *client, target string, n int64, seed int64) error {
	s, a, err := c.openTCP(ctx, target)
	if err != nil {
		return err
	}
	if a.status != 0 {
		return fmt.Errorf("server refused %s: %s", target, a.message)
	}
	writeErr := make(chan error, 1)
	go func() {
		p := newPattern(seed)
		buf := make([]byte, 32<<10)
		left := n
		for left > 0 {
			chunk := buf[:min64(left, int64(len(buf)))]
			p.fill(chunk)
			if _, err := s.Write(chunk); err != nil {
				writeErr <- err
				return
			}
			left -= int64(len(chunk))
		}
		writeErr <- s.Close() // FIN: the echo server ends its side after it
	}()
	p := newPattern(seed)
	got := make([]byte, 32<<10)
	want := make([]byte, 32<<10)
	var received int64
	for {
		k, err := s.Read(got)
		if k > 0 {
			p.fill(want[:k])
			if !bytes.Equal(got[:k], want[:k]) {
				return fmt.Errorf("echo differs within bytes %d..%d", received, received+int64(k))
			}
			received += int64(k)
		}
		if err == io.EOF {
			break
		}
		if err != nil {
			return fmt.Errorf("read after %d bytes: %w", received, err)
		}
	}
	if err := <-writeErr; err != nil {
		return fmt.Errorf("write: %w", err)
	}
	if received != n {
		return fmt.Errorf("echo returned %d of %d bytes", received, n)
	}
	return nil
}

// tcpEcho runs -streams echo streams at once on one connection, each with
// its own byte pattern, so that data crossing between streams shows.
func tcpEcho(ctx context.Context, target string, n int64) {
	c := connectAuthed(ctx)
	defer c.close()
	streams := *flagStreams
	if streams < 1 {
		streams = 1
	}
	start := time.Now()
	base := time.Now().UnixNano()
	errs := make(chan error, streams)
	for i := 0; i < streams; i++ {
		go func(i int) { errs <- echoStream(ctx, c, target, n, base+int64(i)) }(i)
	}
	for i := 0; i < streams; i++ {
		if err := <-errs; err != nil {
			fail("%v", err)
		}
	}
	secs := time.Since(start).Seconds()
	emit(result{"ok": true, "bytes": n * int64(streams), "streams": streams, "seconds": secs})
}

func min64(a, b int64) int64 {
	if a < b {
		return a
	}
	return b
}

// bench-server protocol on each TCP connection: 'D' + uint64 count = send
// count bytes and close; 'U' = read to EOF and answer the uint64 count;
// 'E' = echo until EOF.
func tcpTransfer(ctx context.Context, target string, n int64, download bool) {
	c := connectAuthed(ctx)
	defer c.close()
	streams := *flagStreams
	if streams < 1 {
		streams = 1
	}
	per := n / int64(streams)
	var total int64
	var wg sync.WaitGroup
	errs := make(chan error, streams)
	start := time.Now()
	for i := 0; i < streams; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			s, a, err := c.openTCP(ctx, target)
			if err != nil {
				errs <- err
				return
			}
			if a.status != 0 {
				errs <- fmt.Errorf("refused: %s", a.message)
				return
			}
			buf := make([]byte, 64<<10)
			if download {
				hdr := make([]byte, 9)
				hdr[0] = 'D'
				binary.BigEndian.PutUint64(hdr[1:], uint64(per))
				if _, err := s.Write(hdr); err != nil {
					errs <- err
					return
				}
				s.Close()
				k, err := io.CopyBuffer(io.Discard, s, buf)
				atomic.AddInt64(&total, k)
				if err != nil {
					errs <- err
				} else if k != per {
					errs <- fmt.Errorf("downloaded %d of %d", k, per)
				}
				return
			}
			if _, err := s.Write([]byte{'U'}); err != nil {
				errs <- err
				return
			}
			left := per
			for left > 0 {
				k, err := s.Write(buf[:min64(left, int64(len(buf)))])
				left -= int64(k)
				if err != nil {
					errs <- err
					return
				}
			}
			s.Close()
			var ack [8]byte
			if _, err := io.ReadFull(s, ack[:]); err != nil {
				errs <- fmt.Errorf("upload ack: %w", err)
				return
			}
			got := int64(binary.BigEndian.Uint64(ack[:]))
			atomic.AddInt64(&total, got)
			if got != per {
				errs <- fmt.Errorf("server side got %d of %d", got, per)
			}
		}()
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		fail("%v", err)
	}
	secs := time.Since(start).Seconds()
	emit(result{"ok": true, "bytes": total, "seconds": secs, "streams": streams,
		"mbit_per_second": float64(total) * 8 / secs / 1e6})
}

// tcpRawBeforeAuth opens a proxy stream on a connection that has not
// authenticated, optionally after a refused attempt. The server must not
// serve it, and must leave the rest of the connection to HTTP/3.
func tcpRawBeforeAuth(ctx context.Context, target string, failedAuthFirst bool) {
	c, err := dial(ctx)
	if err != nil {
		fail("%v", err)
	}
	defer c.close()
	select {
	case <-c.conn.HandshakeComplete().Done():
	case <-ctx.Done():
		fail("handshake: %v", ctx.Err())
	}
	authStatus := 0
	if failedAuthFirst {
		a, err := c.authenticate(ctx)
		if err != nil {
			fail("auth: %v", err)
		}
		if a.Status == statusAuthOK {
			fail("auth unexpectedly accepted")
		}
		authStatus = a.Status
	}
	str, err := c.conn.OpenStreamSync(ctx)
	if err != nil {
		fail("open stream: %v", err)
	}
	if err := writeTCPRequest(str, target); err != nil {
		fail("write request: %v", err)
	}
	// Send a little payload too: a server that wrongly relays it would echo.
	str.Write([]byte("hello"))
	rctx, cancel := context.WithTimeout(ctx, 5*time.Second)
	defer cancel()
	type outcome struct {
		a   *tcpAnswer
		err error
	}
	ch := make(chan outcome, 1)
	go func() {
		a, err := readTCPAnswer(bufio.NewReader(str))
		ch <- outcome{a, err}
	}()
	r := result{}
	refused := false
	select {
	case o := <-ch:
		var se *quic.StreamError
		switch {
		case o.err == nil:
			r["how"] = fmt.Sprintf("status %d", o.a.status)
			r["message"] = o.a.message
			refused = o.a.status != 0
		case errors.As(o.err, &se):
			r["how"] = "reset"
			r["code"] = uint64(se.ErrorCode)
			refused = true
		case errors.Is(o.err, io.EOF) || errors.Is(o.err, io.ErrUnexpectedEOF):
			r["how"] = "closed"
			refused = true
		default:
			r["how"] = "error"
			r["detail"] = o.err.Error()
		}
	case <-rctx.Done():
		r["how"] = "no answer"
		// A silently ignored stream is a refusal as well, as long as nothing
		// was relayed.
		refused = true
	}
	str.CancelRead(0)
	str.CancelWrite(0)

	// The connection itself must still speak HTTP/3.
	req, _ := newRequest(http.MethodGet, *flagSNI, "/after-raw-stream")
	a, err := c.do(ctx, req)
	alive := err == nil
	r["http_after"] = 0
	if alive {
		r["http_after"] = a.Status
	} else {
		r["http_error"] = err.Error()
	}
	r["refused"] = refused
	r["auth_status"] = authStatus
	r["ok"] = refused && alive
	emit(r)
	if !(refused && alive) {
		os.Exit(1)
	}
}

func tcpDialFail(ctx context.Context, target string) {
	c := connectAuthed(ctx)
	defer c.close()
	s, a, err := c.openTCP(ctx, target)
	if err != nil {
		fail("%v", err)
	}
	// After an error the server closes the stream: reading must end.
	extra, rerr := io.ReadAll(io.LimitReader(s, 1<<16))
	r := result{"status": int(a.status), "message": a.message, "trailing_bytes": len(extra)}
	if rerr != nil {
		r["read_error"] = rerr.Error()
	}
	r["ok"] = a.status == 1 && a.message != ""
	emit(r)
	if a.status != 1 || a.message == "" {
		os.Exit(1)
	}
}

// ---- UDP ----

func encodeUDP(session uint32, packet uint16, fragID, fragCount byte, addr string, payload []byte) []byte {
	var b bytes.Buffer
	var hdr [8]byte
	binary.BigEndian.PutUint32(hdr[0:], session)
	binary.BigEndian.PutUint16(hdr[4:], packet)
	hdr[6] = fragID
	hdr[7] = fragCount
	b.Write(hdr[:])
	quicvarint.Write(&b, uint64(len(addr)))
	b.WriteString(addr)
	b.Write(payload)
	return b.Bytes()
}

type udpMessage struct {
	session   uint32
	packet    uint16
	fragID    byte
	fragCount byte
	addr      string
	payload   []byte
}

func parseUDP(d []byte) (*udpMessage, error) {
	if len(d) < 8 {
		return nil, errors.New("short datagram")
	}
	m := &udpMessage{
		session:   binary.BigEndian.Uint32(d[0:]),
		packet:    binary.BigEndian.Uint16(d[4:]),
		fragID:    d[6],
		fragCount: d[7],
	}
	if m.fragCount == 0 || m.fragID >= m.fragCount {
		return nil, errors.New("bad fragment numbering")
	}
	r := bytes.NewReader(d[8:])
	n, err := quicvarint.Read(r)
	if err != nil {
		return nil, err
	}
	if n > uint64(r.Len()) {
		return nil, errors.New("address beyond datagram")
	}
	addr := make([]byte, n)
	r.Read(addr)
	m.addr = string(addr)
	m.payload = d[len(d)-r.Len():]
	return m, nil
}

// fragment splits payload into messages of at most maxSize bytes.
func fragment(session uint32, packet uint16, addr string, payload []byte, maxSize int) ([][]byte, error) {
	header := 8 + int(quicvarint.Len(uint64(len(addr)))) + len(addr)
	if header+len(payload) <= maxSize {
		return [][]byte{encodeUDP(session, packet, 0, 1, addr, payload)}, nil
	}
	room := maxSize - header
	if room <= 0 {
		return nil, errors.New("header does not fit")
	}
	count := (len(payload) + room - 1) / room
	if count > 255 {
		return nil, errors.New("too many fragments")
	}
	var out [][]byte
	for i := 0; i < count; i++ {
		end := (i + 1) * room
		if end > len(payload) {
			end = len(payload)
		}
		out = append(out, encodeUDP(session, packet, byte(i), byte(count), addr, payload[i*room:end]))
	}
	return out, nil
}

// defragger keeps one packet in progress per session, like the server.
type defragger struct {
	packet uint16
	frags  [][]byte
	have   int
	active bool
}

func (d *defragger) feed(m *udpMessage) []byte {
	if m.fragCount == 1 {
		return m.payload
	}
	if !d.active || m.packet != d.packet || len(d.frags) != int(m.fragCount) {
		d.packet, d.frags, d.have, d.active = m.packet, make([][]byte, m.fragCount), 0, true
	}
	if d.frags[m.fragID] != nil {
		return nil
	}
	d.frags[m.fragID] = append([]byte(nil), m.payload...)
	d.have++
	if d.have < len(d.frags) {
		return nil
	}
	d.active = false
	return bytes.Join(d.frags, nil)
}

type udpSession struct {
	c        *client
	id       uint32
	nextPkt  uint16
	maxSize  int
	incoming chan *udpMessage
	sentFrag int64
	recvFrag int64
	// Datagrams ReceiveMessage returned, whatever they held.
	delivered int64
}

func newUDPSession(c *client) *udpSession {
	var b [4]byte
	rand.Read(b[:])
	u := &udpSession{c: c, id: binary.BigEndian.Uint32(b[:]), maxSize: *flagMaxDatagram,
		incoming: make(chan *udpMessage, 1024)}
	go func() {
		for {
			d, err := c.conn.ReceiveMessage()
			if err != nil {
				close(u.incoming)
				return
			}
			atomic.AddInt64(&u.delivered, 1)
			m, err := parseUDP(d)
			if err != nil || m.session != u.id {
				continue
			}
			atomic.AddInt64(&u.recvFrag, 1)
			u.incoming <- m
		}
	}()
	return u
}

func (u *udpSession) send(target string, payload []byte) error {
	u.nextPkt++
	for {
		frags, err := fragment(u.id, u.nextPkt, target, payload, u.maxSize)
		if err != nil {
			return err
		}
		tooLarge := false
		for _, f := range frags {
			if err := u.c.conn.SendMessage(f); err != nil {
				// quic-go knows the peer's limit; shrink and try again.
				if strings.Contains(err.Error(), "too large") && u.maxSize > 200 {
					u.maxSize -= 50
					tooLarge = true
					break
				}
				return err
			}
		}
		if !tooLarge {
			atomic.AddInt64(&u.sentFrag, int64(len(frags)))
			return nil
		}
	}
}

func udpEcho(ctx context.Context, target string, size int) {
	c := connectAuthed(ctx)
	defer c.close()
	u := newUDPSession(c)
	payload := make([]byte, size)
	rand.Read(payload)
	var d defragger
	// Datagrams may be lost, so try a few times before giving up.
	for attempt := 1; attempt <= 3; attempt++ {
		recvBefore := atomic.LoadInt64(&u.recvFrag)
		if err := u.send(target, payload); err != nil {
			fail("send: %v", err)
		}
		timer := time.NewTimer(*flagReplyWait)
	wait:
		for {
			select {
			case m, ok := <-u.incoming:
				if !ok {
					fail("connection closed")
				}
				whole := d.feed(m)
				if whole == nil {
					continue
				}
				if !bytes.Equal(whole, payload) {
					continue // a late reply to an earlier attempt is equal too; others are not ours
				}
				timer.Stop()
				emit(result{"ok": true, "bytes": len(whole), "attempts": attempt,
					"sent_fragments":       atomic.LoadInt64(&u.sentFrag),
					"received_fragments":   atomic.LoadInt64(&u.recvFrag) - recvBefore,
					"reply_fragment_count": int(m.fragCount), "from": m.addr,
					"max_datagram": u.maxSize})
				return
			case <-timer.C:
				break wait
			case <-ctx.Done():
				fail("timeout")
			}
		}
	}
	emit(result{"ok": false, "error": "no echo", "sent_fragments": atomic.LoadInt64(&u.sentFrag)})
	os.Exit(1)
}

func udpFlood(ctx context.Context, target string, size int, secs float64) {
	tally = &datagramTally{unacknowledged: map[logging.PacketNumber]int64{}}
	c := connectAuthed(ctx)
	defer c.close()
	u := newUDPSession(c)
	payload := make([]byte, size)
	rand.Read(payload)
	var received int64
	go func() {
		var d defragger
		for m := range u.incoming {
			if whole := d.feed(m); whole != nil && len(whole) == size {
				atomic.AddInt64(&received, 1)
			}
		}
	}()
	start := time.Now()
	deadline := start.Add(time.Duration(secs * float64(time.Second)))
	var sent int64
	for time.Now().Before(deadline) {
		if err := u.send(target, payload); err != nil {
			fail("send: %v", err)
		}
		sent++
	}
	time.Sleep(500 * time.Millisecond) // let the last replies arrive
	el := time.Since(start).Seconds() - 0.5
	got := atomic.LoadInt64(&received)
	framesSent, framesReceived, framesLost := tally.counts()
	delivered := atomic.LoadInt64(&u.delivered)
	emit(result{"ok": got > 0, "sent": sent, "received": got, "seconds": el,
		"sent_per_second": float64(sent) / el, "echoed_per_second": float64(got) / el,
		"fragments_per_packet": float64(atomic.LoadInt64(&u.sentFrag)) / float64(sent),
		// Where replies went missing on this side: frames in packets lost
		// on the way out, frames that arrived, and of those the ones
		// quic-go's receive queue dropped before the application read them.
		"datagram_frames_sent": framesSent, "datagram_frames_lost": framesLost,
		"datagram_frames_received": framesReceived, "datagrams_delivered": delivered,
		"datagrams_dropped_by_receive_queue": framesReceived - delivered})
	if got == 0 {
		os.Exit(1)
	}
}

// ---- many connections ----

func runWorkers(n int, work func(i int) error) error {
	workers := *flagParallel
	if workers < 1 {
		workers = 1
	}
	var next int64 = -1
	var firstErr error
	var mu sync.Mutex
	var wg sync.WaitGroup
	for w := 0; w < workers; w++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for {
				i := int(atomic.AddInt64(&next, 1))
				if i >= n {
					return
				}
				if err := work(i); err != nil {
					mu.Lock()
					if firstErr == nil {
						firstErr = err
					}
					mu.Unlock()
					return
				}
			}
		}()
	}
	wg.Wait()
	return firstErr
}

func authOnce(ctx context.Context) (*client, error) {
	c, err := dial(ctx)
	if err != nil {
		return nil, err
	}
	a, err := c.authenticate(ctx)
	if err != nil {
		c.close()
		return nil, err
	}
	if a.Status != statusAuthOK {
		c.close()
		return nil, fmt.Errorf("auth status %d", a.Status)
	}
	return c, nil
}

func handshakes(ctx context.Context, n int) {
	start := time.Now()
	err := runWorkers(n, func(int) error {
		c, err := authOnce(ctx)
		if err != nil {
			return err
		}
		c.close()
		return nil
	})
	if err != nil {
		fail("%v", err)
	}
	secs := time.Since(start).Seconds()
	emit(result{"ok": true, "handshakes": n, "seconds": secs, "per_second": float64(n) / secs})
}

func idle(ctx context.Context, n int) {
	clients := make([]*client, n)
	err := runWorkers(n, func(i int) error {
		c, err := authOnce(ctx)
		clients[i] = c
		return err
	})
	if err != nil {
		fail("%v", err)
	}
	fmt.Printf("ready %d\n", n)
	os.Stdout.Sync()
	io.Copy(io.Discard, os.Stdin) // hold until the driver closes our stdin
	alive := 0
	for _, c := range clients {
		if c.conn.Context().Err() == nil {
			alive++
		}
		c.close()
	}
	emit(result{"ok": alive == n, "connections": n, "alive_at_end": alive})
	if alive != n {
		os.Exit(1)
	}
}

// hold keeps one authenticated connection busy with a datagram every 100 ms
// until the server ends it, and reports how it ended.
func hold(ctx context.Context) {
	c, err := authOnce(ctx)
	if err != nil {
		fail("%v", err)
	}
	fmt.Println("ready")
	os.Stdout.Sync()
	tick := time.NewTicker(100 * time.Millisecond)
	defer tick.Stop()
	for {
		select {
		case <-c.conn.Context().Done():
			cause := "closed"
			if err := c.conn.Context().Err(); err != nil {
				cause = err.Error()
			}
			// The connection's own error says why it ended.
			_, err := c.conn.AcceptUniStream(context.Background())
			if err != nil {
				cause = err.Error()
			}
			emit(result{"ok": true, "error": cause})
			return
		case <-ctx.Done():
			fail("connection still open at the time limit")
		case <-tick.C:
			c.conn.SendMessage([]byte{0})
		}
	}
}

// silent opens N connections that finish the handshake and never
// authenticate, then waits (at most SECS) for the server to close them.
func silent(ctx context.Context, n int, secs float64) {
	conns := make([]quic.EarlyConnection, n)
	err := runWorkers(n, func(i int) error {
		c, err := dial(ctx)
		if err != nil {
			return err
		}
		select {
		case <-c.conn.HandshakeComplete().Done():
		case <-ctx.Done():
			return ctx.Err()
		}
		conns[i] = c.conn
		return nil
	})
	if err != nil {
		fail("%v", err)
	}
	fmt.Printf("ready %d\n", n)
	os.Stdout.Sync()
	deadline := time.After(time.Duration(secs * float64(time.Second)))
	closed := 0
	for _, c := range conns {
		select {
		case <-c.Context().Done():
			closed++
		case <-deadline:
		}
	}
	for _, c := range conns {
		c.CloseWithError(0, "")
	}
	emit(result{"ok": closed == n, "opened": n, "closed_by_server": closed})
	if closed != n {
		os.Exit(1)
	}
}

// ---- bench server ----

func benchServer(addr string) {
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		fail("listen: %v", err)
	}
	pc, err := net.ListenPacket("udp", ln.Addr().String())
	if err != nil {
		fail("listen udp: %v", err)
	}
	// The echo must not be what a benchmark measures: with the system's
	// default buffer it drops a server's bursts before it reads them.
	if u, ok := pc.(*net.UDPConn); ok {
		u.SetReadBuffer(4 << 20)
	}
	go func() {
		buf := make([]byte, 65536)
		for {
			n, from, err := pc.ReadFrom(buf)
			if err != nil {
				return
			}
			pc.WriteTo(buf[:n], from)
		}
	}()
	fmt.Printf("listening %s\n", ln.Addr())
	os.Stdout.Sync()
	for {
		conn, err := ln.Accept()
		if err != nil {
			return
		}
		go serveBench(conn.(*net.TCPConn))
	}
}

func serveBench(conn *net.TCPConn) {
	defer conn.Close()
	var mode [1]byte
	if _, err := io.ReadFull(conn, mode[:]); err != nil {
		return
	}
	buf := make([]byte, 64<<10)
	switch mode[0] {
	case 'D':
		var cnt [8]byte
		if _, err := io.ReadFull(conn, cnt[:]); err != nil {
			return
		}
		left := int64(binary.BigEndian.Uint64(cnt[:]))
		for left > 0 {
			k, err := conn.Write(buf[:min64(left, int64(len(buf)))])
			left -= int64(k)
			if err != nil {
				return
			}
		}
	case 'U':
		n, _ := io.CopyBuffer(io.Discard, conn, buf)
		var ack [8]byte
		binary.BigEndian.PutUint64(ack[:], uint64(n))
		conn.Write(ack[:])
	case 'E':
		io.CopyBuffer(conn, conn, buf)
		conn.CloseWrite()
	}
}

func genCert(certPath, keyPath string) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		fail("key: %v", err)
	}
	tmpl := &x509.Certificate{
		SerialNumber:          big.NewInt(time.Now().UnixNano()),
		Subject:               pkix.Name{CommonName: "localhost"},
		DNSNames:              []string{"localhost"},
		IPAddresses:           []net.IP{net.IPv4(127, 0, 0, 1), net.IPv6loopback},
		NotBefore:             time.Now().Add(-time.Hour),
		NotAfter:              time.Now().Add(7 * 24 * time.Hour),
		KeyUsage:              x509.KeyUsageDigitalSignature | x509.KeyUsageCertSign,
		ExtKeyUsage:           []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		BasicConstraintsValid: true,
		IsCA:                  true,
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		fail("certificate: %v", err)
	}
	keyDer, err := x509.MarshalECPrivateKey(key)
	if err != nil {
		fail("key: %v", err)
	}
	if err := os.WriteFile(certPath, pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der}), 0o600); err != nil {
		fail("%v", err)
	}
	if err := os.WriteFile(keyPath, pem.EncodeToMemory(&pem.Block{Type: "EC PRIVATE KEY", Bytes: keyDer}), 0o600); err != nil {
		fail("%v", err)
	}
	emit(result{"ok": true})
}

// ---- main ----

func intArg(args []string, i int) int64 {
	if i >= len(args) {
		usage()
	}
	v, err := strconv.ParseInt(args[i], 10, 64)
	if err != nil || v < 0 {
		usage()
	}
	return v
}

func strArg(args []string, i int) string {
	if i >= len(args) {
		usage()
	}
	return args[i]
}

func main() {
	flag.Parse()
	args := flag.Args()
	if len(args) == 0 {
		usage()
	}
	mrand.Seed(time.Now().UnixNano())
	ctx, cancel := context.WithTimeout(context.Background(), *flagTimeout)
	defer cancel()
	if args[0] != "idle" && args[0] != "bench-server" {
		// A hung peer must not hang the test that runs us.
		time.AfterFunc(*flagTimeout+5*time.Second, func() { fail("overall time limit exceeded") })
	}
	if *flagURI != "" {
		applyShareLink(ctx)
	}

	switch args[0] {
	case "auth":
		c, err := dial(ctx)
		if err != nil {
			fail("%v", err)
		}
		defer c.close()
		a, err := c.authenticate(ctx)
		if err != nil {
			fail("auth: %v", err)
		}
		ok := a.Status == statusAuthOK
		emit(result{"ok": ok, "status": a.Status, "headers": a.Headers, "location": a.Location,
			"body": a.Body, "local": c.conn.LocalAddr().String()})
		if !ok {
			c.close()
			os.Exit(1)
		}
	case "get":
		path := strArg(args, 1)
		c, err := dial(ctx)
		if err != nil {
			fail("%v", err)
		}
		defer c.close()
		// Browsers send many requests over one connection; so can we.
		var a *httpAnswer
		var statuses []int
		for i := 0; i < *flagRepeat; i++ {
			req, err := newRequest(http.MethodGet, *flagSNI, path)
			if err != nil {
				fail("request: %v", err)
			}
			a, err = c.do(ctx, req)
			if err != nil {
				fail("get %d of %d: %v", i+1, *flagRepeat, err)
			}
			statuses = append(statuses, a.Status)
		}
		emit(result{"ok": true, "status": a.Status, "location": a.Location, "body": a.Body,
			"headers": a.Headers, "statuses": statuses})
	case "tcp-echo":
		tcpEcho(ctx, strArg(args, 1), intArg(args, 2))
	case "tcp-download":
		tcpTransfer(ctx, strArg(args, 1), intArg(args, 2), true)
	case "tcp-upload":
		tcpTransfer(ctx, strArg(args, 1), intArg(args, 2), false)
	case "tcp-raw-before-auth":
		tcpRawBeforeAuth(ctx, strArg(args, 1), false)
	case "tcp-after-failed-auth":
		tcpRawBeforeAuth(ctx, strArg(args, 1), true)
	case "tcp-dial-fail":
		tcpDialFail(ctx, strArg(args, 1))
	case "udp-echo":
		udpEcho(ctx, strArg(args, 1), int(intArg(args, 2)))
	case "udp-flood":
		secs, err := strconv.ParseFloat(strArg(args, 3), 64)
		if err != nil {
			usage()
		}
		udpFlood(ctx, strArg(args, 1), int(intArg(args, 2)), secs)
	case "idle":
		idle(context.Background(), int(intArg(args, 1)))
	case "hold":
		hold(ctx)
	case "silent":
		secs, err := strconv.ParseFloat(strArg(args, 2), 64)
		if err != nil {
			usage()
		}
		silent(ctx, int(intArg(args, 1)), secs)
	case "handshakes":
		handshakes(ctx, int(intArg(args, 1)))
	case "gen-cert":
		genCert(strArg(args, 1), strArg(args, 2))
	case "bench-server":
		benchServer(strArg(args, 1))
	default:
		usage()
	}
}
