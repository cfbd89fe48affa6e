// gobbench measures Go's encoding/gob on the cache files cache_bench wrote, and prints the
// comparison with cache_bench's results as a Markdown table.
//
//	gobbench DATA_DIR CPP_RESULTS.json
package main

import (
	"bytes"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"os"
	"path/filepath"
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

// ms per operation of Go's encoder and decoder on the value stored in file.
func measure(file string, fresh func() interface{}) (encMs, decMs float64, size int) {
	data, err := os.ReadFile(file)
	must(err)
	value := fresh()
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
			must(gob.NewDecoder(bytes.NewReader(data)).Decode(fresh()))
		}
	})
	return float64(enc.NsPerOp()) / 1e6, float64(dec.NsPerOp()) / 1e6, len(data)
}

type cppResults struct {
	Benchmarks []struct {
		Name     string  `json:"name"`
		RealTime float64 `json:"real_time"`
		TimeUnit string  `json:"time_unit"`
		RunType  string  `json:"run_type"`
		Aggregate string `json:"aggregate_name"`
	} `json:"benchmarks"`
}

func main() {
	if len(os.Args) != 3 {
		must(fmt.Errorf("usage: gobbench DATA_DIR CPP_RESULTS.json"))
	}
	raw, err := os.ReadFile(os.Args[2])
	must(err)
	var cpp cppResults
	must(json.Unmarshal(raw, &cpp))
	ms := map[string]float64{}
	for _, b := range cpp.Benchmarks {
		if b.RunType == "aggregate" && b.Aggregate != "median" {
			continue
		}
		scale := map[string]float64{"ns": 1e-6, "us": 1e-3, "ms": 1, "s": 1e3}[b.TimeUnit]
		name := b.Name
		for _, suffix := range []string{"/real_time_median", "/real_time"} {
			if len(name) > len(suffix) && name[len(name)-len(suffix):] == suffix {
				name = name[:len(name)-len(suffix)]
				break
			}
		}
		ms[name] = b.RealTime * scale
	}
	rows := []struct {
		label, prefix, file string
		fresh             func() interface{}
	}{
		{"`.geom`, 999,698 triangles with normals and 708 edge polylines", "BM_Geom", "geom.gob", func() interface{} { return &repCache{} }},
		{"`.model`, 50,000 nodes", "BM_Model", "model.gob", func() interface{} { return &modelCache{} }},
	}
	fmt.Println("| Record | Size | Go encode | ours | Go / ours | Go decode | ours | Go / ours | memcpy | ours / memcpy |")
	fmt.Println("|---|---|---|---|---|---|---|---|---|---|")
	for _, r := range rows {
		goEnc, goDec, size := measure(filepath.Join(os.Args[1], r.file), r.fresh)
		enc, dec, cp := ms[r.prefix+"Encode"], ms[r.prefix+"Decode"], ms[r.prefix+"Memcpy"]
		if enc == 0 || dec == 0 || cp == 0 {
			must(fmt.Errorf("missing %s results in %s", r.prefix, os.Args[2]))
		}
		fmt.Printf("| %s | %.1f MB | %.1f ms | %.1f ms | %.1fx | %.1f ms | %.1f ms | %.1fx | %.2f ms | %.1fx |\n",
			r.label, float64(size)/1e6, goEnc, enc, goEnc/enc, goDec, dec, goDec/dec, cp, dec/cp)
	}
}
