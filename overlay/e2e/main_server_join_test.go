package e2e

import (
	"net/http"
	"reflect"
	"testing"
)

// A PC that is the main server of one business joins another with a
// main-server code. The portal refuses it first, so that nothing changes in
// the other business; a portal that doesn't know to refuse registers it, and
// the agent refuses and takes the device back off.
func TestAMainServerJoiningAnotherBusinessWithAMainServerCode(t *testing.T) {
	t.Parallel()
	l := theLab(t)
	alder, birch := l.business(t, "Alder Pharmacy"), l.business(t, "Birch Garage")

	pc := newAgent(t, "Alder Office")
	if r := pc.join(l, alder, l.serverCode(t, alder)); !r.OK || r.Membership.Role != "server" {
		t.Fatalf("join Alder: %+v", r)
	}
	office := newAgent(t, "Birch Office")
	if r := office.join(l, birch, l.serverCode(t, birch)); !r.OK || r.Membership.Role != "server" {
		t.Fatalf("join Birch: %+v", r)
	}
	before := devicesOf(t, l, birch)
	code := l.serverCode(t, birch)

	t.Run("the portal refuses before it registers anything", func(t *testing.T) {
		r := pc.join(l, birch, code)
		want := "This PC is already the main server of Alder Pharmacy. One PC can be the main server of one business; " +
			"use another PC for Birch Garage, or leave Alder Pharmacy on this PC first."
		if r.OK || r.Error != want {
			t.Errorf("result %+v, want the portal's refusal %q", r, want)
		}
		if got := devicesOf(t, l, birch); !reflect.DeepEqual(got, before) {
			t.Errorf("Birch's devices %v, want %v", got, before)
		}
		if ms, _ := pc.status(); len(ms) != 1 {
			t.Errorf("memberships %v", ms)
		}
	})

	t.Run("a portal that doesn't refuse: the agent does and takes the device off again", func(t *testing.T) {
		l.admin(t, "/admin/older-portal", map[string]any{"on": true})
		defer l.admin(t, "/admin/older-portal", map[string]any{"on": false})
		r := pc.join(l, birch, l.serverCode(t, birch))
		want := "this PC is already the main server of Alder Pharmacy; one PC can be the main server of one business"
		if r.OK || r.Error != want {
			t.Errorf("result %+v, want the agent's refusal %q", r, want)
		}
		if ms, _ := pc.status(); len(ms) != 1 {
			t.Errorf("memberships %v", ms)
		}
		// The device the portal registered is gone again, but Birch's main
		// server stays demoted: the portal did that on registering, and a
		// leave doesn't give the role back. Hence the portal refuses first.
		demoted := append([]device(nil), before...)
		for i := range demoted {
			if demoted[i].Name == "Birch Office" {
				demoted[i].Role = "branch"
			}
		}
		if got := devicesOf(t, l, birch); !reflect.DeepEqual(got, demoted) {
			t.Errorf("Birch's devices %v, want %v", got, demoted)
		}
	})

	t.Run("the code refused first is not spent", func(t *testing.T) {
		back := newAgent(t, "Birch Back Office")
		if r := back.join(l, birch, code); !r.OK || r.Membership.Role != "server" {
			t.Errorf("join with the refused code: %+v", r)
		}
	})
}

func (l lab) serverCode(t *testing.T, business string) string {
	return l.admin(t, "/admin/codes", map[string]any{"businessId": business, "server": true})["code"].(string)
}

type device struct {
	ID   int64  `json:"ID"`
	Name string `json:"Name"`
	Role string `json:"Role"`
}

// devicesOf lists a business's devices as the lab holds them, by site id.
func devicesOf(t *testing.T, l lab, biz string) []device {
	t.Helper()
	res, err := http.Get(l.Admin + "/admin/state")
	if err != nil {
		t.Fatal(err)
	}
	defer res.Body.Close()
	var st struct {
		Businesses []struct {
			ID      string   `json:"id"`
			Devices []device `json:"devices"`
		} `json:"businesses"`
	}
	if err := jsonDecode(res.Body, &st); err != nil {
		t.Fatal(err)
	}
	for _, b := range st.Businesses {
		if b.ID == biz {
			return b.Devices
		}
	}
	t.Fatalf("no business %s", biz)
	return nil
}
