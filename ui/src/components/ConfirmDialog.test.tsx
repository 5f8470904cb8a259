import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { ConfirmDialog, type ConfirmDialogProps } from "./ConfirmDialog";

afterEach(() => {
  cleanup();
});

function dialogProps(overrides: Partial<ConfirmDialogProps> = {}): ConfirmDialogProps {
  return {
    open: true,
    title: "Stop broadcasting from this computer?",
    body: "The radio goes silent.",
    confirmLabel: "Stop broadcasting",
    cancelLabel: "Cancel",
    tone: "danger",
    onConfirm: vi.fn(),
    onCancel: vi.fn(),
    ...overrides,
  };
}

const cancelButton = () => screen.getByRole("button", { name: "Cancel" });
const confirmButton = () => screen.getByRole("button", { name: "Stop broadcasting" });
const pressKey = (key: string, shiftKey = false) =>
  fireEvent.keyDown(document.activeElement ?? document.body, { key, shiftKey });

/** An owner as the screens write it: a button that opens the dialog, which closes on either choice. */
function Owner({ onConfirm = () => {} }: { onConfirm?: () => void }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Stop
      </button>
      <ConfirmDialog
        {...dialogProps({
          open,
          onCancel: () => setOpen(false),
          onConfirm: () => {
            setOpen(false);
            onConfirm();
          },
        })}
      />
    </>
  );
}

describe("ConfirmDialog", () => {
  test("renders nothing while closed", () => {
    render(<ConfirmDialog {...dialogProps({ open: false })} />);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  test("is a modal alert dialog labelled by its title and described by its body", () => {
    render(<ConfirmDialog {...dialogProps()} />);
    const dialog = screen.getByRole("alertdialog");
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(document.getElementById(dialog.getAttribute("aria-labelledby")!)?.textContent).toBe(
      "Stop broadcasting from this computer?",
    );
    expect(document.getElementById(dialog.getAttribute("aria-describedby")!)?.textContent).toBe(
      "The radio goes silent.",
    );
  });

  test("two dialogs have their own element ids", () => {
    render(
      <>
        <ConfirmDialog {...dialogProps()} />
        <ConfirmDialog {...dialogProps({ title: "Second" })} />
      </>,
    );
    const [a, b] = screen.getAllByRole("alertdialog");
    expect(a.getAttribute("aria-labelledby")).not.toBe(b.getAttribute("aria-labelledby"));
    expect(a.getAttribute("aria-describedby")).not.toBe(b.getAttribute("aria-describedby"));
  });

  test("opening focuses cancel, and closing gives the focus back to the opener", () => {
    render(<Owner />);
    const opener = screen.getByRole("button", { name: "Stop" });
    opener.focus();
    fireEvent.click(opener);
    expect(document.activeElement).toBe(cancelButton());
    fireEvent.click(cancelButton());
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  test("the focus does not go back to an opener that is gone", () => {
    function Vanishing() {
      const [open, setOpen] = useState(false);
      return (
        <>
          {!open && (
            <button type="button" onClick={() => setOpen(true)}>
              Stop
            </button>
          )}
          <ConfirmDialog {...dialogProps({ open, onCancel: () => setOpen(false) })} />
        </>
      );
    }
    render(<Vanishing />);
    const opener = screen.getByRole("button", { name: "Stop" });
    opener.focus();
    fireEvent.click(opener);
    const focus = vi.spyOn(opener, "focus");
    pressKey("Escape");
    expect(focus).not.toHaveBeenCalled();
  });

  test("Tab and Shift+Tab wrap around inside the panel", () => {
    render(<ConfirmDialog {...dialogProps()} />);
    expect(document.activeElement).toBe(cancelButton());
    pressKey("Tab", true);
    expect(document.activeElement).toBe(confirmButton());
    pressKey("Tab");
    expect(document.activeElement).toBe(cancelButton());
  });

  test("Tab with the focus outside the panel brings it back", () => {
    render(
      <>
        <button type="button">outside</button>
        <ConfirmDialog {...dialogProps()} />
      </>,
    );
    screen.getByRole("button", { name: "outside" }).focus();
    pressKey("Tab");
    expect(document.activeElement).toBe(cancelButton());
  });

  test("Escape cancels and is consumed", () => {
    const props = dialogProps();
    render(<ConfirmDialog {...props} />);
    const event = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    act(() => {
      document.body.dispatchEvent(event);
    });
    expect(props.onCancel).toHaveBeenCalledTimes(1);
    expect(event.defaultPrevented).toBe(true);
    expect(props.onConfirm).not.toHaveBeenCalled();
  });

  test("a press on the backdrop cancels, a press inside the panel does not", () => {
    const props = dialogProps();
    render(<ConfirmDialog {...props} />);
    fireEvent.mouseDown(screen.getByRole("alertdialog"));
    fireEvent.mouseDown(screen.getByText("The radio goes silent."));
    expect(props.onCancel).not.toHaveBeenCalled();
    fireEvent.mouseDown(screen.getByRole("alertdialog").parentElement!);
    expect(props.onCancel).toHaveBeenCalledTimes(1);
  });

  test("the buttons call their handlers", () => {
    const props = dialogProps();
    render(<ConfirmDialog {...props} />);
    fireEvent.click(confirmButton());
    expect(props.onConfirm).toHaveBeenCalledTimes(1);
    fireEvent.click(cancelButton());
    expect(props.onCancel).toHaveBeenCalledTimes(1);
  });

  test("while busy both buttons are disabled, Tab does nothing special, Escape still cancels", () => {
    const props = dialogProps({ busy: true });
    render(<ConfirmDialog {...props} />);
    expect(cancelButton()).toHaveProperty("disabled", true);
    expect(confirmButton()).toHaveProperty("disabled", true);
    const tab = new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true });
    act(() => {
      document.body.dispatchEvent(tab);
    });
    expect(tab.defaultPrevented).toBe(false);
    pressKey("Escape");
    expect(props.onCancel).toHaveBeenCalledTimes(1);
  });

  test("calls the owner's current onCancel after a re-render, without moving the focus", () => {
    const first = vi.fn();
    const second = vi.fn();
    const { rerender } = render(<ConfirmDialog {...dialogProps({ onCancel: first })} />);
    pressKey("Tab", true);
    expect(document.activeElement).toBe(confirmButton());
    rerender(<ConfirmDialog {...dialogProps({ onCancel: second })} />);
    expect(document.activeElement).toBe(confirmButton());
    pressKey("Escape");
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
  });

  test("stops listening once closed", () => {
    const props = dialogProps();
    const { rerender } = render(<ConfirmDialog {...props} />);
    rerender(<ConfirmDialog {...props} open={false} />);
    pressKey("Escape");
    expect(props.onCancel).not.toHaveBeenCalled();
  });

  test("confirming through the owner closes the dialog", () => {
    const confirmed = vi.fn();
    render(<Owner onConfirm={confirmed} />);
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    fireEvent.click(confirmButton());
    expect(confirmed).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });
});
