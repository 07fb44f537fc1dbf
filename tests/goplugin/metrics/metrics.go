// Reads the plugin's metrics with Prometheus' own text parser: it starts
// kivo-sim and the plugin (through the go-plugin host library, as Grafana
// does), runs one panel query, calls CollectMetrics and parses the answer
// strictly. The protocol messages are written and read field by field, so
// that no generated code is needed.
package main

import (
	"bufio"
	"context"
	"fmt"
	"os"
	"os/exec"
	"strings"
	"time"

	hclog "github.com/hashicorp/go-hclog"
	plugin "github.com/hashicorp/go-plugin"
	dto "github.com/prometheus/client_model/go"
	"github.com/prometheus/common/expfmt"
	"google.golang.org/grpc"
	"google.golang.org/protobuf/encoding/protowire"
)

type diagnostics struct {
	plugin.NetRPCUnsupportedPlugin
}

func (diagnostics) GRPCServer(*plugin.GRPCBroker, *grpc.Server) error { return nil }
func (diagnostics) GRPCClient(context.Context, *plugin.GRPCBroker, *grpc.ClientConn) (interface{}, error) {
	return struct{}{}, nil
}

// rawCodec sends and receives message bytes as they are.
type rawCodec struct{}

func (rawCodec) Marshal(v interface{}) ([]byte, error) { return *v.(*[]byte), nil }
func (rawCodec) Unmarshal(data []byte, v interface{}) error {
	*v.(*[]byte) = append([]byte(nil), data...)
	return nil
}
func (rawCodec) Name() string { return "proto" }

func message(num protowire.Number, body []byte) []byte {
	return protowire.AppendBytes(protowire.AppendTag(nil, num, protowire.BytesType), body)
}

func text(num protowire.Number, s string) []byte { return message(num, []byte(s)) }

func varint(num protowire.Number, v int64) []byte {
	return protowire.AppendVarint(protowire.AppendTag(nil, num, protowire.VarintType), uint64(v))
}

func join(parts ...[]byte) []byte {
	var out []byte
	for _, p := range parts {
		out = append(out, p...)
	}
	return out
}

// The length-delimited fields `num` of a message, in order.
func fields(b []byte, num protowire.Number) [][]byte {
	var out [][]byte
	for len(b) > 0 {
		n, t, l := protowire.ConsumeTag(b)
		if l < 0 {
			return out
		}
		b = b[l:]
		if t == protowire.BytesType {
			v, m := protowire.ConsumeBytes(b)
			if n == num {
				out = append(out, v)
			}
			b = b[m:]
			continue
		}
		m := protowire.ConsumeFieldValue(n, t, b)
		if m < 0 {
			return out
		}
		b = b[m:]
	}
	return out
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: metrics PLUGIN_BINARY KIVO_SIM_BINARY")
		os.Exit(2)
	}
	// run's deferred stops end both processes before we exit.
	if err := run(os.Args[1], os.Args[2]); err != nil {
		fmt.Fprintln(os.Stderr, "metrics check:", err)
		os.Exit(1)
	}
}

func run(pluginBinary, simBinary string) error {
	fail := func(format string, args ...interface{}) error { return fmt.Errorf(format, args...) }
	const apiKey = "metrics-check-key"
	sim := exec.Command(simBinary, "--port", "0", "--api-key", apiKey)
	simOut, _ := sim.StdoutPipe()
	if err := sim.Start(); err != nil {
		return fail("starting kivo-sim: %v", err)
	}
	defer func() { _ = sim.Process.Signal(os.Interrupt); _ = sim.Wait() }()
	url, err := bufio.NewReader(simOut).ReadString('\n')
	if err != nil {
		return fail("reading kivo-sim's URL: %v", err)
	}
	url = strings.TrimSpace(url)

	client := plugin.NewClient(&plugin.ClientConfig{
		HandshakeConfig: plugin.HandshakeConfig{
			ProtocolVersion: 2, MagicCookieKey: "grafana_plugin_type", MagicCookieValue: "datasource",
		},
		Plugins:          map[string]plugin.Plugin{"diagnostics": diagnostics{}},
		Cmd:              exec.Command(pluginBinary),
		AllowedProtocols: []plugin.Protocol{plugin.ProtocolGRPC},
		Logger:           hclog.New(&hclog.LoggerOptions{Name: "host", Level: hclog.Error, Output: os.Stderr}),
	})
	defer client.Kill()
	rpc, err := client.Client()
	if err != nil {
		return fail("starting the plugin: %v", err)
	}
	conn := rpc.(*plugin.GRPCClient).Conn
	ctx, cancel := context.WithTimeout(context.Background(), 60*time.Second)
	defer cancel()

	settings := join(varint(1, 1), text(11, "metrics-ds"), message(8, []byte(`{"url":"`+url+`"}`)),
		message(9, join(text(1, "apiKey"), text(2, apiKey))), varint(10, 1))
	pluginContext := join(varint(1, 1), text(2, "kivo-grafana-datasource"), message(5, settings))
	from := time.Date(2024, 1, 1, 0, 0, 0, 0, time.UTC).UnixMilli()
	query := join(text(1, "A"), varint(2, 1000), varint(3, 1000), message(4, join(varint(1, from), varint(2, from+600000))),
		message(5, []byte(`{"queryVersion":"2.1","channelDataQueries":[{"assetQueries":[{"assetName":"pump-001"}],`+
			`"channelQueries":[{"channelName":"motor.temperature"}]}]}`)))
	req := join(message(1, pluginContext), message(3, query))
	var resp []byte
	if err := conn.Invoke(ctx, "/pluginv2.Data/QueryData", &req, &resp, grpc.ForceCodec(rawCodec{})); err != nil {
		return fail("QueryData: %v", err)
	}
	for _, entry := range fields(resp, 1) {
		for _, dr := range fields(entry, 2) {
			if e := fields(dr, 2); len(e) > 0 && len(e[0]) > 0 {
				return fail("the query failed: %s", e[0])
			}
		}
	}

	empty := []byte{}
	var metrics []byte
	if err := conn.Invoke(ctx, "/pluginv2.Diagnostics/CollectMetrics", &empty, &metrics,
		grpc.ForceCodec(rawCodec{})); err != nil {
		return fail("CollectMetrics: %v", err)
	}
	payload := fields(metrics, 1)
	if len(payload) != 1 || len(fields(payload[0], 1)) != 1 {
		return fail("CollectMetrics answered no payload")
	}
	exposition := string(fields(payload[0], 1)[0])

	var parser expfmt.TextParser
	families, err := parser.TextToMetricFamilies(strings.NewReader(exposition))
	if err != nil {
		return fail("the exposition does not parse: %v\n%s", err, exposition)
	}
	want := map[string]dto.MetricType{
		"kivo_service_requests_total":           dto.MetricType_COUNTER,
		"kivo_service_request_duration_seconds": dto.MetricType_HISTOGRAM,
		"kivo_service_received_bytes_total":     dto.MetricType_COUNTER,
		"kivo_data_points_received_total":       dto.MetricType_COUNTER,
		"kivo_cache_misses_total":               dto.MetricType_COUNTER,
		"kivo_cache_loads_total":                dto.MetricType_COUNTER,
		"kivo_queries_in_flight":                dto.MetricType_GAUGE,
		"kivo_datasource_instances":             dto.MetricType_GAUGE,
		"process_cpu_seconds_total":             dto.MetricType_COUNTER,
		"process_resident_memory_bytes":         dto.MetricType_GAUGE,
		"process_open_fds":                      dto.MetricType_GAUGE,
		"process_threads":                       dto.MetricType_GAUGE,
		"process_start_time_seconds":            dto.MetricType_GAUGE,
	}
	for name, typ := range want {
		f, ok := families[name]
		if !ok || f.GetType() != typ || len(f.GetMetric()) == 0 || f.GetHelp() == "" {
			return fail("family %s missing, empty, without help or not a %v\n%s", name, typ, exposition)
		}
	}
	if v := families["kivo_data_points_received_total"].GetMetric()[0].GetCounter().GetValue(); v != 601 {
		return fail("kivo_data_points_received_total is %v, want 601", v)
	}
	for _, m := range families["kivo_service_request_duration_seconds"].GetMetric() {
		h := m.GetHistogram()
		if h.GetSampleCount() == 0 || len(h.GetBucket()) == 0 {
			return fail("an empty duration histogram")
		}
	}
	fmt.Printf("metrics check: %d families parsed\n", len(families))
	return nil
}
