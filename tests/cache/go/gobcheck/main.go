// gobcheck reads and writes cache records with Go's encoding/gob, so the C++ cache codec can
// be checked against it in both directions.
//
//	gobcheck decode <model|modelx|geom|geommeta|mat> <file>   decode and print the value as JSON
//	gobcheck encode <model|modelx|geom|geommeta|mat> <file>   write a sample value and print it as JSON
//
// Floats are printed as their 32-bit patterns so the comparison is exact; empty lists and
// nil references print as null, maps as objects.
package main

import (
	"encoding/gob"
	"encoding/json"
	"fmt"
	"math"
	"os"
	"reflect"
	"sort"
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

// A later writer's model record: extra fields the C++ reader does not know, in between.
type modelCacheX struct {
	Note           string
	Id             string
	Extra          map[string][]int32
	Version        uint
	Root           *Node
	Weights        []float64
	EmbodimentRoot *EmbodimentNode
	Tags           []string
	Inner          struct{ A, B int }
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
type repMetaCache struct{ BoundingBox []float32 }
type Material struct {
	GlobalElement
	Diffuse   uint32
	Ambient   uint32
	Specular  uint32
	Shininess uint8
}

func dump(v reflect.Value) interface{} {
	switch v.Kind() {
	case reflect.Ptr:
		if v.IsNil() {
			return nil
		}
		return dump(v.Elem())
	case reflect.Struct:
		m := map[string]interface{}{}
		for i := 0; i < v.NumField(); i++ {
			m[v.Type().Field(i).Name] = dump(v.Field(i))
		}
		return m
	case reflect.Slice:
		if v.Len() == 0 {
			return nil
		}
		a := make([]interface{}, v.Len())
		for i := range a {
			a[i] = dump(v.Index(i))
		}
		return a
	case reflect.Map:
		m := map[string]interface{}{}
		keys := v.MapKeys()
		sort.Slice(keys, func(i, j int) bool { return keys[i].String() < keys[j].String() })
		for _, k := range keys {
			m[k.String()] = dump(v.MapIndex(k))
		}
		return m
	case reflect.Float32:
		return math.Float32bits(float32(v.Float()))
	case reflect.Float64:
		return math.Float64bits(v.Float())
	case reflect.String:
		return v.String()
	case reflect.Bool:
		return v.Bool()
	case reflect.Uint, reflect.Uint8, reflect.Uint16, reflect.Uint32, reflect.Uint64:
		return v.Uint()
	default:
		return v.Int()
	}
}

// Deterministic pseudo-random numbers (xorshift), so both runs agree.
type rng uint64

func (r *rng) next() uint64 {
	*r ^= *r << 13
	*r ^= *r >> 7
	*r ^= *r << 17
	return uint64(*r)
}
func (r *rng) floats(n int) []float32 {
	out := make([]float32, n)
	special := []float32{0, -0.5, 1, float32(math.Inf(1)), float32(math.Inf(-1)), math.MaxFloat32, math.SmallestNonzeroFloat32}
	for i := range out {
		if i < len(special) {
			out[i] = special[i]
		} else {
			out[i] = float32(int64(r.next()%2000000)-1000000) / 1024
		}
	}
	return out
}
func (r *rng) indices(n int) []uint32 {
	out := make([]uint32, n)
	for i := range out {
		out[i] = uint32(r.next() >> uint(r.next()%40))
	}
	out[0] = math.MaxUint32
	return out
}

func sampleNode(r *rng, uuid string, depth int) *Node {
	n := &Node{GlobalElement: GlobalElement{uuid}}
	n.Attrs = map[string]string{"Name": "part " + uuid, "Empty": "", "": "no key"}
	n.Origin = []float32{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10.5, -20, 30, 1}
	n.BoundingBox = r.floats(6)
	n.RepDataList = []RepData{{RepUuid: "rep-" + uuid, TransformData: TransformData{Origin: r.floats(16)}}, {RepUuid: ""}}
	if depth > 0 {
		for i := 0; i < 3; i++ {
			c := sampleNode(r, fmt.Sprintf("%s.%d", uuid, i), depth-1)
			c.ParentUuid = uuid
			n.Children = append(n.Children, c)
		}
	}
	return n
}

func sampleModel() *modelCache {
	r := rng(7)
	emb := &EmbodimentNode{Id: "root", Name: "Embodiments"}
	emb.Children = []*EmbodimentNode{
		{GlobalElement: GlobalElement{"e1"}, Id: "1", Name: "Default", IsVariant: true, IsDefault: true, ModelRootNode: sampleNode(&r, "v1", 1)},
		{GlobalElement: GlobalElement{"e2"}, Id: "2", Name: "Long", IsVariant: true, ModelRootNode: sampleNode(&r, "v2", 2)},
		{Id: "g", Name: "Group", Children: []*EmbodimentNode{{GlobalElement: GlobalElement{"e3"}, IsVariant: true}}},
	}
	return &modelCache{Id: "go-model-uuid", Version: 3, Root: sampleNode(&r, "root", 2), EmbodimentRoot: emb}
}

func sampleGeom() *repCache {
	r := rng(11)
	g := &Geometry{
		FacesAttrs: []GeomFloatAttribute{{VisionType: 0, DataType: 3, Size: 3000, Data: r.floats(3000)}, {VisionType: 1, DataType: 3, Size: 3000, Data: r.floats(3000)}},
		EdgesAttrs: []GeomFloatAttribute{{DataType: 3, Size: 30, Data: r.floats(30)}},
		Faces:      []Face{{Indices: r.indices(600), Size: 600, Front_material: 1, Back_material: 65535}, {Size: 0}},
		Edges:      []Edge{{Indices: r.indices(10), Size: 10, Style: 1 << 40}},
	}
	return &repCache{Geoms: []*Geometry{g, {VerticesCount: 5}}, Materials: []string{"m-1", "", "m-3"}}
}

func sample(kind string) (interface{}, interface{}) {
	switch kind {
	case "model":
		m := sampleModel()
		return m, m
	case "modelx":
		m := sampleModel()
		x := &modelCacheX{Note: "written by a newer tool", Id: m.Id, Extra: map[string][]int32{"a": {1, -2}, "b": nil},
			Version: m.Version, Root: m.Root, Weights: []float64{0.5, 1e300}, EmbodimentRoot: m.EmbodimentRoot, Tags: []string{"x", ""}}
		x.Inner.A = -4
		return x, m
	case "geom":
		g := sampleGeom()
		return g, g
	case "geommeta":
		m := &repMetaCache{BoundingBox: []float32{-1, -2.5, 0, 1, 2.5, 1e-3}}
		return m, m
	case "mat":
		m := &Material{GlobalElement: GlobalElement{"mat-uuid"}, Diffuse: 0xFF707070, Specular: 0x80FFFFFF, Shininess: 200}
		return m, m
	}
	return nil, nil
}

func empty(kind string) interface{} {
	switch kind {
	case "model", "modelx":
		return &modelCache{}
	case "geom":
		return &repCache{}
	case "geommeta":
		return &repMetaCache{}
	case "mat":
		return &Material{}
	}
	return nil
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "gobcheck:", err)
	os.Exit(1)
}

func main() {
	if len(os.Args) != 4 || empty(os.Args[2]) == nil {
		fail(fmt.Errorf("usage: gobcheck decode|encode model|modelx|geom|geommeta|mat FILE"))
	}
	kind, path := os.Args[2], os.Args[3]
	var shown interface{}
	switch os.Args[1] {
	case "decode":
		f, err := os.Open(path)
		if err != nil {
			fail(err)
		}
		defer f.Close()
		v := empty(kind)
		if err := gob.NewDecoder(f).Decode(v); err != nil {
			fail(err)
		}
		shown = v
	case "encode":
		v, s := sample(kind)
		f, err := os.Create(path)
		if err != nil {
			fail(err)
		}
		if err := gob.NewEncoder(f).Encode(v); err != nil {
			fail(err)
		}
		if err := f.Close(); err != nil {
			fail(err)
		}
		shown = s
	default:
		fail(fmt.Errorf("unknown mode %q", os.Args[1]))
	}
	out, err := json.Marshal(dump(reflect.ValueOf(shown)))
	if err != nil {
		fail(err)
	}
	fmt.Println(string(out))
}
