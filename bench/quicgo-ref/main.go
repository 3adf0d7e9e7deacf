// Command quicgo-ref is a Hysteria 2 server on quic-go, run with quic-go's
// own defaults (its congestion control included). The benchmarks drive it
// next to our server with the same client, so that each of our figures has a
// yardstick measured on the same machine in the same run.
//
// It is a measuring peer, not a product: one password, no masquerade site
// (a refused or unknown request gets 404), no obfuscation and no limits
// beyond the protocol's own length bounds.
//
// Usage: quicgo-ref -listen ADDR -cert CERT -key KEY -password TEXT
//
// It prints "listening ADDR" once it accepts connections.
package main

import (
	"bufio"
	"bytes"
	"crypto/rand"
	"crypto/subtle"
	"crypto/tls"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"sync"
	"sync/atomic"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"github.com/lucas-clemente/quic-go/quicvarint"
)

const (
	tcpRequestType  = 0x401
	statusAuthOK    = 233
	maxAddressLen   = 2048
	maxPaddingLen   = 4096
	udpHeaderLen    = 8 // session ID, packet ID, fragment ID, fragment count
	h3RequestReject = 0x10b
	// quic-go sends a DATAGRAM frame only when it fits one packet, and its
	// packets start at 1252 bytes; 1150 leaves room for the short header,
	// the frame header and the AEAD tag, so no reply waits for a larger path.
	maxUDPMessage = 1150
)

var (
	flagListen   = flag.String("listen", "127.0.0.1:0", "UDP address to serve on")
	flagCert     = flag.String("cert", "", "PEM certificate chain")
	flagKey      = flag.String("key", "", "PEM private key")
	flagPassword = flag.String("password", "", "the one password clients authenticate with")
	flagUDPIdle  = flag.Duration("udp-idle", 60*time.Second, "release a UDP session after this long without traffic")
)

func main() {
	flag.Parse()
	if *flagCert == "" || *flagKey == "" || *flagPassword == "" {
		fmt.Fprintln(os.Stderr, "usage: quicgo-ref -listen ADDR -cert CERT -key KEY -password TEXT")
		os.Exit(2)
	}
	cert, err := tls.LoadX509KeyPair(*flagCert, *flagKey)
	if err != nil {
		log.Fatalf("load certificate: %v", err)
	}
	tlsConf := http3.ConfigureTLSConfig(&tls.Config{Certificates: []tls.Certificate{cert}})
	quicConf := &quic.Config{
		EnableDatagrams: true,
		// The receive windows match our server's, so that an upload compares
		// the two senders and not two window sizes. Everything else, the
		// congestion controller first, stays as quic-go sets it.
		InitialStreamReceiveWindow:     8 << 20,
		MaxStreamReceiveWindow:         8 << 20,
		InitialConnectionReceiveWindow: 20 << 20,
		MaxConnectionReceiveWindow:     20 << 20,
	}
	ln, err := quic.ListenAddrEarly(*flagListen, tlsConf, quicConf)
	if err != nil {
		log.Fatalf("listen: %v", err)
	}
	s := &server{password: []byte(*flagPassword)}
	h3 := &http3.Server{
		Handler:         s,
		EnableDatagrams: true,
		StreamHijacker:  s.hijackProxyStream,
	}
	fmt.Printf("listening %s\n", ln.Addr())
	os.Stdout.Sync()
	log.Fatal(h3.ServeListener(ln))
}

type server struct {
	password []byte
	proxies  sync.Map // quic.Connection -> *proxyConn, once authenticated
}

// ServeHTTP answers the authentication request; anything else, a wrong
// password included, looks like a request for a page that does not exist.
func (s *server) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost || r.URL.Path != "/auth" || r.Host != "hysteria" ||
		subtle.ConstantTimeCompare([]byte(r.Header.Get("Hysteria-Auth")), s.password) != 1 {
		http.NotFound(w, r)
		return
	}
	hijacker, ok := w.(http3.Hijacker)
	if !ok {
		http.Error(w, "not an HTTP/3 connection", http.StatusInternalServerError)
		return
	}
	conn, ok := hijacker.StreamCreator().(quic.Connection)
	if !ok {
		http.Error(w, "not a QUIC connection", http.StatusInternalServerError)
		return
	}
	s.authenticated(conn)
	w.Header().Set("Hysteria-UDP", "true")
	w.Header().Set("Hysteria-CC-RX", "0")
	w.Header().Set("Hysteria-Padding", randomPadding())
	w.WriteHeader(statusAuthOK)
}

func randomPadding() string {
	var b [32]byte
	rand.Read(b[:])
	return hex.EncodeToString(b[:])
}

// authenticated turns conn into a proxy connection; a client that
// authenticates twice keeps its one set of UDP sessions.
func (s *server) authenticated(conn quic.Connection) {
	p := &proxyConn{conn: conn, sessions: map[uint32]*udpSession{}}
	if _, loaded := s.proxies.LoadOrStore(conn, p); loaded {
		return
	}
	go p.relayDatagrams()
	go func() {
		<-conn.Context().Done()
		s.proxies.Delete(conn)
		p.closeSessions()
	}()
}

// hijackProxyStream takes streams that begin with a TCP request away from
// HTTP/3. Before authentication such a stream is refused on its own; the
// connection stays up for HTTP/3.
func (s *server) hijackProxyStream(ft http3.FrameType, conn quic.Connection, str quic.Stream, err error) (bool, error) {
	if err != nil || ft != tcpRequestType {
		return false, nil
	}
	if _, ok := s.proxies.Load(conn); !ok {
		str.CancelRead(h3RequestReject)
		str.CancelWrite(h3RequestReject)
		return true, nil
	}
	go relayTCP(str)
	return true, nil
}

// ---- TCP ----

func readBounded(r *bufio.Reader, limit uint64, what string) ([]byte, error) {
	n, err := quicvarint.Read(r)
	if err != nil {
		return nil, err
	}
	if n > limit {
		return nil, fmt.Errorf("%s length %d above %d", what, n, limit)
	}
	b := make([]byte, n)
	_, err = io.ReadFull(r, b)
	return b, err
}

func writeTCPAnswer(w io.Writer, status byte, message string) error {
	var b bytes.Buffer
	b.WriteByte(status)
	quicvarint.Write(&b, uint64(len(message)))
	b.WriteString(message)
	quicvarint.Write(&b, 0) // no padding
	_, err := w.Write(b.Bytes())
	return err
}

func relayTCP(str quic.Stream) {
	r := bufio.NewReader(str)
	address, err := readBounded(r, maxAddressLen, "address")
	if err == nil {
		_, err = readBounded(r, maxPaddingLen, "padding")
	}
	if err != nil {
		str.CancelRead(h3RequestReject)
		str.CancelWrite(h3RequestReject)
		return
	}
	target, err := net.DialTimeout("tcp", string(address), 10*time.Second)
	if err != nil {
		writeTCPAnswer(str, 1, err.Error())
		str.CancelRead(0)
		str.Close()
		return
	}
	defer target.Close()
	if err := writeTCPAnswer(str, 0, ""); err != nil {
		str.CancelRead(0)
		return
	}
	var wg sync.WaitGroup
	wg.Add(1)
	go func() {
		defer wg.Done()
		// A FIN from the client half-closes the target; a reset aborts it.
		if _, err := io.Copy(target, r); err != nil {
			target.Close()
			return
		}
		target.(*net.TCPConn).CloseWrite()
	}()
	if _, err := io.Copy(str, target); err != nil {
		str.CancelWrite(0)
		str.CancelRead(0)
	} else {
		str.Close()
	}
	wg.Wait()
}

// ---- UDP ----

type udpMessage struct {
	session       uint32
	packet        uint16
	fragID, count byte
	address       string
	payload       []byte
}

func parseUDPMessage(d []byte) (*udpMessage, error) {
	if len(d) < udpHeaderLen {
		return nil, errors.New("short message")
	}
	m := &udpMessage{
		session: binary.BigEndian.Uint32(d[0:4]),
		packet:  binary.BigEndian.Uint16(d[4:6]),
		fragID:  d[6],
		count:   d[7],
	}
	if m.count == 0 || m.fragID >= m.count {
		return nil, errors.New("bad fragment numbering")
	}
	r := bytes.NewReader(d[udpHeaderLen:])
	n, err := quicvarint.Read(r)
	if err != nil {
		return nil, err
	}
	rest := d[len(d)-r.Len():]
	if n > maxAddressLen || n > uint64(len(rest)) {
		return nil, errors.New("bad address length")
	}
	m.address = string(rest[:n])
	m.payload = rest[n:]
	return m, nil
}

// appendUDPMessages splits payload into messages of at most maxUDPMessage
// bytes, each repeating the header and the address.
func appendUDPMessages(out [][]byte, session uint32, packet uint16, address string, payload []byte) [][]byte {
	var h bytes.Buffer
	var ids [udpHeaderLen]byte
	binary.BigEndian.PutUint32(ids[0:4], session)
	binary.BigEndian.PutUint16(ids[4:6], packet)
	h.Write(ids[:])
	quicvarint.Write(&h, uint64(len(address)))
	h.WriteString(address)
	header := h.Bytes()
	room := maxUDPMessage - len(header)
	if room <= 0 {
		return out // cannot be carried: dropped, as the protocol allows
	}
	count := max(1, (len(payload)+room-1)/room)
	if count > 255 {
		return out
	}
	for i := 0; i < count; i++ {
		chunk := payload[i*room:]
		if len(chunk) > room {
			chunk = chunk[:room]
		}
		m := make([]byte, 0, len(header)+len(chunk))
		m = append(m, header...)
		m[6], m[7] = byte(i), byte(count)
		out = append(out, append(m, chunk...))
	}
	return out
}

// reassembly holds the fragments of the one packet of a session that is
// under way; a fragment of another packet abandons it.
type reassembly struct {
	packet uint16
	parts  [][]byte
	have   int
}

func (a *reassembly) add(m *udpMessage) []byte {
	if m.count == 1 {
		return m.payload
	}
	if a.parts == nil || a.packet != m.packet || len(a.parts) != int(m.count) {
		*a = reassembly{packet: m.packet, parts: make([][]byte, m.count)}
	}
	if a.parts[m.fragID] != nil {
		return nil
	}
	a.parts[m.fragID] = append([]byte(nil), m.payload...)
	a.have++
	if a.have < len(a.parts) {
		return nil
	}
	var whole []byte
	for _, p := range a.parts {
		whole = append(whole, p...)
	}
	*a = reassembly{}
	return whole
}

type proxyConn struct {
	conn     quic.Connection
	mu       sync.Mutex
	sessions map[uint32]*udpSession
	closed   bool
}

type udpSession struct {
	id         uint32
	socket     *net.UDPConn
	pending    reassembly // touched only by relayDatagrams
	lastTarget string
	lastAddr   *net.UDPAddr
	lastUsed   atomic.Int64 // unix nanoseconds
}

func (p *proxyConn) relayDatagrams() {
	for {
		d, err := p.conn.ReceiveMessage()
		if err != nil {
			return
		}
		m, err := parseUDPMessage(d)
		if err != nil {
			continue
		}
		sess := p.session(m.session)
		if sess == nil {
			continue
		}
		payload := sess.pending.add(m)
		if payload == nil {
			continue
		}
		if m.address != sess.lastTarget {
			addr, err := net.ResolveUDPAddr("udp", m.address)
			if err != nil {
				continue
			}
			sess.lastTarget, sess.lastAddr = m.address, addr
		}
		sess.lastUsed.Store(time.Now().UnixNano())
		sess.socket.WriteToUDP(payload, sess.lastAddr)
	}
}

// session finds or opens the session's own outbound socket.
func (p *proxyConn) session(id uint32) *udpSession {
	p.mu.Lock()
	defer p.mu.Unlock()
	if p.closed {
		return nil
	}
	if s := p.sessions[id]; s != nil {
		return s
	}
	socket, err := net.ListenUDP("udp", nil)
	if err != nil {
		return nil
	}
	s := &udpSession{id: id, socket: socket}
	s.lastUsed.Store(time.Now().UnixNano())
	p.sessions[id] = s
	go p.relayReplies(s)
	return s
}

func (p *proxyConn) relayReplies(s *udpSession) {
	defer p.release(s)
	buf := make([]byte, 65536)
	var packet uint16
	var messages [][]byte
	for {
		idleSince := time.Unix(0, s.lastUsed.Load())
		s.socket.SetReadDeadline(idleSince.Add(*flagUDPIdle))
		n, from, err := s.socket.ReadFromUDP(buf)
		var timeout net.Error
		if errors.As(err, &timeout) && timeout.Timeout() {
			if time.Since(time.Unix(0, s.lastUsed.Load())) >= *flagUDPIdle {
				return
			}
			continue
		}
		if err != nil {
			return
		}
		s.lastUsed.Store(time.Now().UnixNano())
		packet++
		messages = appendUDPMessages(messages[:0], s.id, packet, from.String(), buf[:n])
		for _, m := range messages {
			if p.conn.SendMessage(m) != nil {
				break
			}
		}
	}
}

func (p *proxyConn) release(s *udpSession) {
	p.mu.Lock()
	if p.sessions[s.id] == s {
		delete(p.sessions, s.id)
	}
	p.mu.Unlock()
	s.socket.Close()
}

func (p *proxyConn) closeSessions() {
	p.mu.Lock()
	p.closed = true
	sessions := p.sessions
	p.sessions = map[uint32]*udpSession{}
	p.mu.Unlock()
	for _, s := range sessions {
		s.socket.Close()
	}
}

func max(a, b int) int {
	if a > b {
		return a
	}
	return b
}
