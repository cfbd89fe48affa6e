// gobbench measures Go's encoding/gob on the cache files cache_bench wrote, and prints the
// comparison with cache_bench's results as a Markdown table (see bench/cache/run.sh).
package main

import (
	"bytes"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"os"
	"path/filepath"
	"sort"
	"strings"
	"testing"
)

type GlobalElement struct{ Uuid string }
type AttributesList struct{ Attrs map[string]string }
type TransformData struct {
	Origin      []float32
	BoundingBox []float32
}
type RepData struct {
	RepUuid string
	TransformData
}
type Node struct {
	GlobalElement
	AttributesList
	TransformData
	ParentUuid  string
	Children    []*Node
	RepDataList []RepData
}
type EmbodimentNode struct {
	GlobalElement
	Id            string
	Name          string
	IsVariant     bool
	IsDefault     bool
	ModelRootNode *Node
	Children      []*EmbodimentNode
}
type modelCache struct {
	Id             string
	Version        uint
	Root           *Node
	EmbodimentRoot *EmbodimentNode
}
type GeomFloatAttribute struct {
	VisionType uint8
	DataType   uint8
	Size       uint64
	Data       []float32
}
type Face struct {
	Indices        []uint32
	Size           uint64
	Front_material uint16
	Back_material  uint16
}
type Edge struct {
	Indices []uint32
	Size    uint64
	Style   uint64
}
type Geometry struct {
	VerticesCount uint32
	IndicesCount  uint32
	FacesAttrs    []GeomFloatAttribute
	EdgesAttrs    []GeomFloatAttribute
	Faces         []Face
	Edges         []Edge
}
type repCache struct {
	Geoms     []*Geometry
	Materials []string
}

func must(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, "gobbench:", err)
		os.Exit(1)
	}
}

var files = []struct {
	prefix, file, label string
	fresh               func() interface{}
}{
	{"BM_Geom", "geom.gob", "`.geom`, 999,698 triangles with normals and 708 edge polylines", func() interface{} { return &repCache{} }},
	{"BM_Model", "model.gob", "`.model`, 50,000 nodes", func() interface{} { return &modelCache{} }},
}

// Go's encoder and decoder on the value stored in each file: ms per operation by name.
func measure(dir string) map[string]float64 {
	out := map[string]float64{}
	for _, f := range files {
		data, err := os.ReadFile(filepath.Join(dir, f.file))
		must(err)
		value := f.fresh()
		must(gob.NewDecoder(bytes.NewReader(data)).Decode(value))
		var buf bytes.Buffer
		enc := testing.Benchmark(func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				buf.Reset()
				must(gob.NewEncoder(&buf).Encode(value))
			}
		})
		dec := testing.Benchmark(func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				must(gob.NewDecoder(bytes.NewReader(data)).Decode(f.fresh()))
			}
		})
		out[f.prefix+"Encode"] = float64(enc.NsPerOp()) / 1e6
		out[f.prefix+"Decode"] = float64(dec.NsPerOp()) / 1e6
		out[f.prefix+"Size"] = float64(len(data)) / 1e6
	}
	return out
}

type cppResults struct {
	Benchmarks []struct {
		Name      string  `json:"name"`
		RealTime  float64 `json:"real_time"`
		TimeUnit  string  `json:"time_unit"`
		RunType   string  `json:"run_type"`
		Aggregate string  `json:"aggregate_name"`
	} `json:"benchmarks"`
}

// The fastest repetition of each benchmark in one Google Benchmark JSON file, in ms by name.
func readCpp(path string) map[string]float64 {
	raw, err := os.ReadFile(path)
	must(err)
	var cpp cppResults
	must(json.Unmarshal(raw, &cpp))
	ms := map[string]float64{}
	for _, b := range cpp.Benchmarks {
		if b.RunType != "aggregate" || b.Aggregate != "min" {
			continue
		}
		scale := map[string]float64{"ns": 1e-6, "us": 1e-3, "ms": 1, "s": 1e3}[b.TimeUnit]
		name := strings.TrimSuffix(strings.TrimSuffix(b.Name, "_min"), "/real_time")
		ms[name] = b.RealTime * scale
	}
	return ms
}

func best(v []float64) float64 {
	if len(v) == 0 {
		must(fmt.Errorf("no measurements"))
	}
	sort.Float64s(v)
	return v[0]
}

// gobbench measure DATA_DIR OUT.json         one round of Go measurements
// gobbench table CPP1.json GO1.json ...      the best round of each side, as a Markdown table
func main() {
	if len(os.Args) >= 4 && os.Args[1] == "measure" {
		raw, err := json.Marshal(measure(os.Args[2]))
		must(err)
		must(os.WriteFile(os.Args[3], raw, 0o644))
		return
	}
	if len(os.Args) < 4 || os.Args[1] != "table" || len(os.Args)%2 != 0 {
		must(fmt.Errorf("usage: gobbench measure DATA_DIR OUT.json | gobbench table CPP.json GO.json [CPP.json GO.json ...]"))
	}
	series := map[string][]float64{}
	for i := 2; i < len(os.Args); i += 2 {
		for k, v := range readCpp(os.Args[i]) {
			series["cpp:"+k] = append(series["cpp:"+k], v)
		}
		raw, err := os.ReadFile(os.Args[i+1])
		must(err)
		var g map[string]float64
		must(json.Unmarshal(raw, &g))
		for k, v := range g {
			series["go:"+k] = append(series["go:"+k], v)
		}
	}
	fmt.Printf("Best of %d alternating rounds on both sides.\n\n", (len(os.Args)-2)/2)
	fmt.Println("| Record | Size | Go encode | ours | Go / ours | Go decode | ours | Go / ours | memcpy | ours / memcpy |")
	fmt.Println("|---|---|---|---|---|---|---|---|---|---|")
	for _, f := range files {
		// The best round of each side: times on a busy shared machine swing widely (Go's
		// encoder with page-fault cost most of all), and the least disturbed run compares best.
		goEnc, goDec := best(series["go:"+f.prefix+"Encode"]), best(series["go:"+f.prefix+"Decode"])
		enc, dec := best(series["cpp:"+f.prefix+"Encode"]), best(series["cpp:"+f.prefix+"Decode"])
		cp := best(series["cpp:"+f.prefix+"Memcpy"])
		fmt.Printf("| %s | %.1f MB | %.1f ms | %.1f ms | %.1fx | %.1f ms | %.1f ms | %.1fx | %.2f ms | %.1fx |\n",
			f.label, best(series["go:"+f.prefix+"Size"]), goEnc, enc, goEnc/enc, goDec, dec, goDec/dec, cp, dec/cp)
	}
}
