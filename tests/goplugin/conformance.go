// Conformance check with the real go-plugin host library: it starts the
// plugin binary, pings it and kills it the way Grafana does. The kill must be
// graceful (Shutdown honoured), never the SIGKILL fallback.
package main

import (
	"bytes"
	"context"
	"fmt"
	"os"
	"os/exec"
	"strings"
	"sync"

	hclog "github.com/hashicorp/go-hclog"
	plugin "github.com/hashicorp/go-plugin"
	"google.golang.org/grpc"
)

// diagnostics stands in for Grafana's plugin set: dispensing makes no call.
type diagnostics struct {
	plugin.NetRPCUnsupportedPlugin
}

func (diagnostics) GRPCServer(*plugin.GRPCBroker, *grpc.Server) error { return nil }
func (diagnostics) GRPCClient(context.Context, *plugin.GRPCBroker, *grpc.ClientConn) (interface{}, error) {
	return struct{}{}, nil
}

type syncBuffer struct {
	mu  sync.Mutex
	buf bytes.Buffer
}

func (b *syncBuffer) Write(p []byte) (int, error) {
	b.mu.Lock()
	defer b.mu.Unlock()
	return b.buf.Write(p)
}

func (b *syncBuffer) String() string {
	b.mu.Lock()
	defer b.mu.Unlock()
	return b.buf.String()
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: conformance PLUGIN_BINARY")
		os.Exit(2)
	}
	logs := &syncBuffer{}
	logger := hclog.New(&hclog.LoggerOptions{Name: "host", Level: hclog.Debug, Output: logs})
	client := plugin.NewClient(&plugin.ClientConfig{
		HandshakeConfig: plugin.HandshakeConfig{
			ProtocolVersion:  2,
			MagicCookieKey:   "grafana_plugin_type",
			MagicCookieValue: "datasource",
		},
		Plugins:          map[string]plugin.Plugin{"diagnostics": diagnostics{}},
		Cmd:              exec.Command(os.Args[1]),
		AllowedProtocols: []plugin.Protocol{plugin.ProtocolGRPC},
		Logger:           logger,
	})
	fail := func(format string, args ...interface{}) {
		client.Kill()
		fmt.Fprintf(os.Stderr, "FAIL: "+format+"\n", args...)
		fmt.Fprintln(os.Stderr, logs.String())
		os.Exit(1)
	}

	rpc, err := client.Client()
	if err != nil {
		fail("starting plugin: %v", err)
	}
	if client.Protocol() != plugin.ProtocolGRPC {
		fail("negotiated protocol %q", client.Protocol())
	}
	if _, err := rpc.Dispense("diagnostics"); err != nil {
		fail("dispense: %v", err)
	}
	if err := rpc.Ping(); err != nil {
		fail("ping: %v", err)
	}
	client.Kill()
	if !client.Exited() {
		fail("plugin still running after Kill")
	}
	out := logs.String()
	if strings.Contains(out, "plugin failed to exit gracefully") {
		fail("plugin was killed, not shut down")
	}
	if !strings.Contains(out, "plugin process exited") {
		fail("no clean exit recorded")
	}
	fmt.Println("go-plugin conformance: 3 passed, 0 failed")
}
