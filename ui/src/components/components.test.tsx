import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { createRef } from "react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { Badge } from "./Badge";
import { Banner, type BannerTone } from "./Banner";
import { Button } from "./Button";
import { Card } from "./Card";
import { classNames } from "./classNames";
import * as icons from "./icons";

afterEach(() => {
  cleanup();
});

test("classNames keeps only the truthy names", () => {
  expect(classNames("a", false, null, "b", "", undefined, 0)).toBe("a b");
  expect(classNames()).toBe("");
});

describe("Card", () => {
  test("without a title it has no header and pads its body on all sides", () => {
    const { container } = render(<Card>body</Card>);
    expect(container.querySelector("header, h2")).toBeNull();
    expect(screen.getByText("body").className.split(" ")).toEqual(expect.arrayContaining(["pt-4", "px-4", "pb-4"]));
  });

  test("with a title it has a heading with a hidden icon, and the aside", () => {
    const { container } = render(
      <Card title="Input" icon={<icons.MicIcon />} aside={<span>OK</span>} className="extra">
        body
      </Card>,
    );
    const heading = screen.getByRole("heading", { level: 2 });
    expect(heading.textContent).toBe("Input");
    expect(heading.querySelector('[aria-hidden="true"] svg')).not.toBeNull();
    expect(screen.getByText("OK")).toBeTruthy();
    expect(screen.getByText("body").className.split(" ")).not.toContain("pt-4");
    expect(container.querySelector("section")?.classList.contains("extra")).toBe(true);
  });
});

describe("Button", () => {
  test("without a type it never submits its form; with type submit it does", () => {
    const onSubmit = vi.fn((e: { preventDefault: () => void }) => e.preventDefault());
    render(
      <form onSubmit={onSubmit}>
        <Button>plain</Button>
        <Button type="submit">send</Button>
      </form>,
    );
    expect(screen.getByText("plain").getAttribute("type")).toBe("button");
    fireEvent.click(screen.getByText("plain"));
    expect(onSubmit).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText("send"));
    expect(onSubmit).toHaveBeenCalledTimes(1);
  });

  test("passes the ref and attributes to the element", () => {
    const ref = createRef<HTMLButtonElement>();
    const onClick = vi.fn();
    render(
      <Button ref={ref} aria-label="Back" onClick={onClick} disabled variant="primary">
        x
      </Button>,
    );
    expect(ref.current).toBeInstanceOf(HTMLButtonElement);
    expect(ref.current?.getAttribute("aria-label")).toBe("Back");
    expect(ref.current?.disabled).toBe(true);
    fireEvent.click(ref.current!);
    expect(onClick).not.toHaveBeenCalled();
  });

  test.each(["primary", "danger"] as const)("a %s button changes its background on hover only while enabled", (variant) => {
    render(<Button variant={variant}>x</Button>);
    const hover = screen.getByText("x").className.split(" ").filter((c) => c.includes("hover:"));
    expect(hover.length).toBeGreaterThan(0);
    for (const c of hover) expect(c.startsWith("enabled:")).toBe(true);
  });
});

describe("Badge", () => {
  test("shows a dot by default, and none with dot false", () => {
    const { container, rerender } = render(<Badge tone="success">Connected</Badge>);
    expect(container.querySelectorAll('[aria-hidden="true"]')).toHaveLength(1);
    rerender(
      <Badge tone="neutral" dot={false} title="The full explanation">
        Connected
      </Badge>,
    );
    expect(container.querySelectorAll('[aria-hidden="true"]')).toHaveLength(0);
    expect(container.firstElementChild?.getAttribute("title")).toBe("The full explanation");
  });
});

describe("Banner", () => {
  test.each<[BannerTone, boolean, string | null]>([
    ["error", false, "alert"],
    ["error", true, "alert"],
    ["info", true, "status"],
    ["success", true, "status"],
    ["warning", false, null],
    ["info", false, null],
  ])("tone %s, live %s: role %s", (tone, live, role) => {
    const { container } = render(<Banner tone={tone} live={live} title="Title" />);
    expect(container.firstElementChild?.getAttribute("role")).toBe(role);
  });

  test("shows title, body and action", () => {
    render(
      <Banner tone="info" title="Version 2 is available." action={<Button>Install now</Button>}>
        body text
      </Banner>,
    );
    expect(screen.getByText("Version 2 is available.").tagName).toBe("P");
    expect(screen.getByText("body text")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Install now" })).toBeTruthy();
  });
});

test.each(Object.entries(icons).filter(([name]) => name !== "Icon" && name.endsWith("Icon")))(
  "%s is a hidden, unfocusable outline drawing",
  (_, Component) => {
    const { container } = render(<Component />);
    const svg = container.querySelector("svg")!;
    expect(svg.getAttribute("aria-hidden")).toBe("true");
    expect(svg.getAttribute("focusable")).toBe("false");
    expect(svg.getAttribute("viewBox")).toBe("0 0 24 24");
    expect(svg.getAttribute("fill")).toBe("none");
    expect(svg.childElementCount).toBeGreaterThan(0);
  },
);

test("the crossed-out eye has one stroke more, and the refresh icon is 14 px", () => {
  const plain = render(<icons.EyeIcon />).container.querySelector("svg")!.childElementCount;
  const off = render(<icons.EyeIcon off />).container.querySelector("svg")!.childElementCount;
  expect(off).toBe(plain + 1);
  expect(render(<icons.RefreshIcon />).container.querySelector("svg")!.getAttribute("width")).toBe("14");
});
