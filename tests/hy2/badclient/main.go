// Command badclient is a misbehaving Hysteria 2 client on quic-go: it sends
// what a well-behaved client never would, then checks that the server still
// serves the rest of the connection.
//
// Usage: badclient -server ADDR -password PW COMMAND TCPECHO UDPECHO
//
//	oversized   proxy request whose address length exceeds the bound
//	truncated   proxy request cut short by FIN
//	reset       reset a proxy stream in the middle of a transfer
//	datagrams   malformed UDP messages
//
// Prints one JSON object; exit status 0 when the server behaved.
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net/http"
	"os"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"github.com/lucas-clemente/quic-go/quicvarint"
)

var (
	flagServer   = flag.String("server", "127.0.0.1:36712", "server address")
	flagPassword = flag.String("password", "", "password")
)

func emit(ok bool, detail string) {
	b, _ := json.Marshal(map[string]interface{}{"ok": ok, "detail": detail})
	fmt.Println(string(b))
	if !ok {
		os.Exit(1)
	}
}

func connect(ctx context.Context) quic.EarlyConnection {
	tlsConf := &tls.Config{InsecureSkipVerify: true, NextProtos: []string{"h3"}, ServerName: "localhost"}
	qconf := &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 10 * time.Second}
	conn, err := quic.DialAddrEarlyContext(ctx, *flagServer, tlsConf, qconf)
	if err != nil {
		emit(false, "dial: "+err.Error())
	}
	rt := &http3.RoundTripper{TLSClientConfig: tlsConf, QuicConfig: qconf,
		Dial: func(context.Context, string, *tls.Config, *quic.Config) (quic.EarlyConnection, error) {
			return conn, nil
		}}
	req, _ := http.NewRequest(http.MethodPost, "https://hysteria/auth", nil)
	req.Header.Set("Hysteria-Auth", *flagPassword)
	req.Header.Set("Hysteria-CC-RX", "0")
	resp, err := rt.RoundTrip(req.WithContext(ctx))
	if err != nil || resp.StatusCode != 233 {
		emit(false, fmt.Sprintf("auth: %v", err))
	}
	return conn
}

func request(target string) []byte {
	var b bytes.Buffer
	quicvarint.Write(&b, 0x401)
	quicvarint.Write(&b, uint64(len(target)))
	b.WriteString(target)
	quicvarint.Write(&b, 0)
	return b.Bytes()
}

// echoWorks proves the connection still relays: a fresh stream to the echo
// target returns what was sent.
func echoWorks(ctx context.Context, conn quic.EarlyConnection, target string) error {
	s, err := conn.OpenStreamSync(ctx)
	if err != nil {
		return err
	}
	s.Write(request(target))
	s.Write([]byte("ping"))
	s.Close()
	all, err := io.ReadAll(s)
	if err != nil {
		return err
	}
	// status 0, empty message, then padding of the given length, then the echo
	if len(all) < 3 || all[0] != 0 || !bytes.HasSuffix(all, []byte("ping")) {
		return fmt.Errorf("unexpected answer %q", all)
	}
	return nil
}

// refused waits for the server to end a stream without answering OK.
func refused(s quic.Stream) (bool, string) {
	s.SetReadDeadline(time.Now().Add(5 * time.Second))
	buf := make([]byte, 64)
	n, err := s.Read(buf)
	var se *quic.StreamError
	switch {
	case errors.As(err, &se):
		return true, fmt.Sprintf("reset %d", se.ErrorCode)
	case n > 0 && buf[0] == 0:
		return false, "answered OK"
	case err == io.EOF || n > 0:
		return true, "closed"
	}
	return false, fmt.Sprintf("read: %v", err)
}

func main() {
	flag.Parse()
	if flag.NArg() != 3 {
		fmt.Fprintln(os.Stderr, "usage: badclient [flags] COMMAND TCPECHO UDPECHO")
		os.Exit(2)
	}
	cmd, tcpTarget, udpTarget := flag.Arg(0), flag.Arg(1), flag.Arg(2)
	ctx, cancel := context.WithTimeout(context.Background(), 20*time.Second)
	defer cancel()
	conn := connect(ctx)
	defer conn.CloseWithError(0, "")
	detail := ""
	switch cmd {
	case "oversized", "truncated":
		s, _ := conn.OpenStreamSync(ctx)
		var b bytes.Buffer
		quicvarint.Write(&b, 0x401)
		if cmd == "oversized" {
			quicvarint.Write(&b, 5000)
			b.Write(bytes.Repeat([]byte("a"), 5000))
		} else {
			quicvarint.Write(&b, 20)
			b.WriteString("127.0.0.1:")
		}
		s.Write(b.Bytes())
		if cmd == "truncated" {
			s.Close()
		}
		ok, how := refused(s)
		if !ok {
			emit(false, how)
		}
		detail = how
	case "reset":
		s, _ := conn.OpenStreamSync(ctx)
		s.Write(request(tcpTarget))
		chunk := bytes.Repeat([]byte("x"), 1<<16)
		for i := 0; i < 16; i++ {
			s.Write(chunk)
		}
		s.CancelWrite(7)
		s.CancelRead(7)
	case "datagrams":
		for _, d := range [][]byte{{}, {1}, {0, 0, 0, 1, 0, 0, 0, 0}, {0, 0, 0, 1, 0, 0, 5, 2, 0},
			append([]byte{0, 0, 0, 1, 0, 1, 0, 1, 0x7f, 0xff}, bytes.Repeat([]byte("z"), 50)...)} {
			conn.SendMessage(d)
		}
		// A valid message still gets its echo.
		var b bytes.Buffer
		b.Write([]byte{0, 0, 0, 9, 0, 1, 0, 1})
		quicvarint.Write(&b, uint64(len(udpTarget)))
		b.WriteString(udpTarget)
		b.WriteString("pong")
		conn.SendMessage(b.Bytes())
		got := make(chan []byte, 1)
		go func() {
			m, _ := conn.ReceiveMessage()
			got <- m
		}()
		select {
		case m := <-got:
			if !bytes.HasSuffix(m, []byte("pong")) {
				emit(false, fmt.Sprintf("unexpected reply %q", m))
			}
		case <-time.After(5 * time.Second):
			emit(false, "no echo after bad datagrams")
		}
	default:
		os.Exit(2)
	}
	if err := echoWorks(ctx, conn, tcpTarget); err != nil {
		emit(false, "connection no longer relays: "+err.Error())
	}
	emit(true, detail)
}
