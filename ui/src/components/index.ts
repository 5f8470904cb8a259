export { classNames } from "./classNames";
export { Card, type CardProps } from "./Card";
export { Button, type ButtonProps, type ButtonSize, type ButtonVariant } from "./Button";
export { Badge, type BadgeProps, type BadgeTone } from "./Badge";
export { Banner, type BannerProps, type BannerTone } from "./Banner";
export { ConfirmDialog, type ConfirmDialogProps } from "./ConfirmDialog";
export { Spinner } from "./Spinner";
export { Switch, type SwitchProps } from "./Switch";
export { CopyButton, COPIED_MS, type CopyButtonProps } from "./CopyButton";
export { inputClass } from "./inputClass";
export {
  ActivityIcon,
  BackIcon,
  BroadcastIcon,
  EyeIcon,
  Icon,
  InfoIcon,
  LinkIcon,
  MicIcon,
  MusicIcon,
  RefreshIcon,
  ServerIcon,
  SettingsIcon,
  WarningIcon,
  type IconProps,
} from "./icons";
