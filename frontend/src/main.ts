import "./style.css";
import { Workbench } from "./workbench";
import { noticeArea } from "./ui/notices";

const workbench = new Workbench();
document.body.append(noticeArea(), workbench.el);
workbench.start();
